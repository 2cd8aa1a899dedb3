// Marks on the sign-in and main screens: the demo build's mark and the legal links.

export function LegalLinks({ onOpen }: { onOpen: (path: string) => void }) {
  return (
    <nav className="legal" aria-label="Legal">
      <button type="button" className="legal-link" onClick={() => onOpen('/terms')}>
        Terms
      </button>
      <span aria-hidden="true"> · </span>
      <button type="button" className="legal-link" onClick={() => onOpen('/privacy')}>
        Privacy
      </button>
    </nav>
  );
}

export function DemoMark() {
  return (
    <span className="demo-mark" title="A demonstration build: it signs in to a local stand-in service, not to your account.">
      Demo
    </span>
  );
}

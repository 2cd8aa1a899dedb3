// A title that wraps only between words: a word with hyphens in it ("--version",
// "follow-up") is kept whole, where the browser would otherwise break after a hyphen.

/** Longer words may still break, so that they never push the page wider. */
const WHOLE_WORD_MAX = 32;

export function TitleText({ text }: { text: string }) {
  const parts = text.split(/(\s+)/);
  return (
    <>
      {parts.map((part, index) =>
        part.includes('-') && part.length <= WHOLE_WORD_MAX ? (
          <span key={index} className="whole-word">
            {part}
          </span>
        ) : (
          part
        ),
      )}
    </>
  );
}

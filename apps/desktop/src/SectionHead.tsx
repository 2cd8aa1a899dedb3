// The head of a numbered main-screen section: its index line, heading and blurb, and
// what stands at its right (a status or a button).
import type { ReactNode } from 'react';

export function SectionHead({
  index,
  headingId,
  title,
  blurb,
  blurbClassName,
  children,
}: {
  index: string;
  headingId: string;
  title: string;
  blurb: ReactNode;
  blurbClassName?: string;
  children?: ReactNode;
}) {
  return (
    <div className="section-head">
      <p className="index-line">{index}</p>
      <div className="section-title">
        <h2 id={headingId}>{title}</h2>
        <p className={blurbClassName}>{blurb}</p>
      </div>
      {children}
    </div>
  );
}

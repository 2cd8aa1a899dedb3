// A change told across the page: whatever view made it announces it, and every view
// that shows what changed reads again on it.
import { useEffect, useState } from 'react';

export interface PageSignal {
  /** Tells every view listening that the change happened. */
  announce(): void;
  /** A hook: a number that changes at each announcement, for use as a change key. */
  useCount(): number;
}

export function pageSignal(eventName: string): PageSignal {
  return {
    announce() {
      window.dispatchEvent(new Event(eventName));
    },
    useCount() {
      const [count, setCount] = useState(0);
      useEffect(() => {
        const heard = () => setCount((n) => n + 1);
        window.addEventListener(eventName, heard);
        return () => window.removeEventListener(eventName, heard);
      }, []);
      return count;
    },
  };
}

import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WATCHED_FOR_MS, formatElapsed, nextMinuteMark, useClock } from '../../src/progress';

const NOW = Date.parse('2026-12-15T09:00:00Z');
const ISSUE = '2026-12-15T08:56:53Z'; // 3:07 before NOW
const SESSION = '2026-12-15T07:48:10Z'; // 1:11:50 before NOW

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
  act(() => {
    document.dispatchEvent(new Event('visibilitychange'));
  });
}

function setFocus(focused: boolean) {
  vi.spyOn(document, 'hasFocus').mockReturnValue(focused);
  act(() => {
    window.dispatchEvent(new Event(focused ? 'focus' : 'blur'));
  });
}

/** The clock's hook, with the number of times it was rendered. */
function renderClock(precise = false) {
  const counted = { renders: 0 };
  const hook = renderHook(({ precise: fine }) => {
    counted.renders += 1;
    return useClock([ISSUE, SESSION, null], fine);
  }, { initialProps: { precise } });
  return { ...hook, counted };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
});

describe('elapsed times', () => {
  it.each([
    [ISSUE, true, '3:07'],
    [SESSION, true, '1:11:50'],
    [ISSUE, false, '3 min'],
    [SESSION, false, '1 h 11 min'],
    ['2026-12-15T08:59:30Z', false, '0 min'],
    ['2026-12-15T10:00:00Z', true, '0:00'],
    ['not a time', false, null],
    [null, true, null],
  ])('since %s (seconds: %s) read %s', (since, seconds, shown) => {
    expect(formatElapsed(since, NOW, seconds)).toBe(shown);
  });

  it('gain their next minute at the soonest of their starts', () => {
    expect(nextMinuteMark(NOW, [Date.parse(ISSUE), Date.parse(SESSION)]) - NOW).toBe(10_000);
    expect(nextMinuteMark(NOW, [Date.parse(ISSUE)]) - NOW).toBe(53_000);
    expect(nextMinuteMark(NOW, [NOW - 60_000]) - NOW).toBe(60_000);
    expect(nextMinuteMark(NOW, []) - NOW).toBe(60_000);
  });

  it('started within a second of each other, gain their minutes in one renewal', () => {
    // 10.0 s and 10.8 s to the next minute: both at 10.8 s.
    expect(nextMinuteMark(NOW, [Date.parse(SESSION), Date.parse(SESSION) + 800]) - NOW).toBe(10_800);
    // 1.2 s apart: the first on time, the other at its own.
    expect(nextMinuteMark(NOW, [Date.parse(SESSION), Date.parse(SESSION) + 1_200]) - NOW).toBe(10_000);
    expect(nextMinuteMark(NOW + 10_000, [Date.parse(SESSION), Date.parse(SESSION) + 1_200]) - NOW).toBe(11_200);
  });
});

describe('the running view clock', () => {
  it('ticks every second while the window is shown and focused', () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const { result } = renderClock();
    expect(result.current).toEqual({ now: NOW, seconds: true });
    act(() => {
      vi.advanceTimersByTime(3_000);
    });
    expect(result.current).toEqual({ now: NOW + 3_000, seconds: true });
  });

  it('in focus but with no input for a minute, goes to minutes; input brings seconds back at once', () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const { result, counted } = renderClock();
    act(() => {
      vi.advanceTimersByTime(WATCHED_FOR_MS - 1_000);
    });
    expect(result.current.seconds).toBe(true);
    // Input restarts the minute.
    act(() => {
      window.dispatchEvent(new Event('pointermove'));
      vi.advanceTimersByTime(WATCHED_FOR_MS - 1_000);
    });
    expect(result.current).toEqual({ now: NOW + 2 * WATCHED_FOR_MS - 2_000, seconds: true });
    act(() => {
      vi.advanceTimersByTime(1_000);
    });
    expect(result.current.seconds).toBe(false);
    // From here the clock waits for the next whole minute of an elapsed time.
    const rendered = counted.renders;
    const at = Date.now();
    const mark = nextMinuteMark(at, [Date.parse(ISSUE), Date.parse(SESSION)]);
    act(() => {
      vi.advanceTimersByTime(mark - at - 1);
    });
    expect(counted.renders).toBe(rendered);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(result.current).toEqual({ now: mark, seconds: false });
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Shift' }));
    });
    expect(result.current).toEqual({ now: mark, seconds: true });
    act(() => {
      vi.advanceTimersByTime(1_000);
    });
    expect(result.current.now).toBe(mark + 1_000);
  });

  it('out of focus, renews only when an elapsed time gains a minute', () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    const { result, counted } = renderClock();
    expect(result.current.seconds).toBe(false);
    const rendered = counted.renders;
    act(() => {
      vi.advanceTimersByTime(9_999);
    });
    expect(counted.renders).toBe(rendered);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    // The session reaches 1 h 12 min.
    expect(result.current.now).toBe(NOW + 10_000);
    expect(formatElapsed(SESSION, result.current.now, false)).toBe('1 h 12 min');
    act(() => {
      vi.advanceTimersByTime(43_000);
    });
    // Then the issue reaches 4 min.
    expect(result.current.now).toBe(NOW + 53_000);
    expect(formatElapsed(ISSUE, result.current.now, false)).toBe('4 min');
  });

  it('stands still while the document is hidden and is renewed at once when shown', () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const { result, counted } = renderClock();
    setVisibility('hidden');
    const rendered = counted.renders;
    act(() => {
      vi.advanceTimersByTime(5 * 60_000);
    });
    expect(counted.renders).toBe(rendered);
    expect(vi.getTimerCount()).toBe(0);
    setVisibility('visible');
    expect(result.current).toEqual({ now: NOW + 5 * 60_000, seconds: true });
  });

  it('follows the focus, and keeps seconds for a countdown out of focus', () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const { result, rerender } = renderClock();
    setFocus(false);
    expect(result.current.seconds).toBe(false);
    rerender({ precise: true });
    expect(result.current.seconds).toBe(true);
    act(() => {
      vi.advanceTimersByTime(1_000);
    });
    expect(result.current.now).toBe(NOW + 1_000);
    rerender({ precise: false });
    setFocus(true);
    expect(result.current.seconds).toBe(true);
  });
});

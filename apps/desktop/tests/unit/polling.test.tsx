import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FALLBACK_POLL_INTERVAL_MS, POLL_INTERVAL_MS, usePolled } from '../../src/polling';
import { resetShellDouble, shellTellsChanges } from './shell-double';
import { deferred } from './support';

vi.mock('../../src/shell', () => import('./shell-double'));

beforeEach(() => {
  resetShellDouble();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('usePolled', () => {
  it('keeps the shown answer while reading again, and drops an answer older than the one shown', async () => {
    const answers = [deferred<string>(), deferred<string>(), deferred<string>()];
    let calls = 0;
    const load = () => answers[calls++]!.promise;
    const { result, rerender } = renderHook(({ refreshKey }) => usePolled('thing', load, { refreshKey }), {
      initialProps: { refreshKey: 'a' },
    });
    await act(async () => answers[0]!.resolve('first'));
    expect(result.current.value).toBe('first');

    rerender({ refreshKey: 'b' });
    expect(result.current.value).toBe('first');
    act(() => result.current.reload());
    await waitFor(() => expect(calls).toBe(3));
    await act(async () => answers[2]!.resolve('third'));
    await act(async () => answers[1]!.resolve('second'));
    expect(result.current.value).toBe('third');
  });

  it('starts from nothing for another id, and keeps the last answer when a read fails', async () => {
    let fail = false;
    const { result, rerender } = renderHook(({ id }) => usePolled(id, async () => {
      if (fail) throw 'unavailable';
      return `value of ${id}`;
    }), { initialProps: { id: 'one' } });
    await waitFor(() => expect(result.current.value).toBe('value of one'));
    fail = true;
    act(() => result.current.reload());
    await waitFor(() => expect(result.current.error).toBe('unavailable'));
    expect(result.current.value).toBe('value of one');
    fail = false;
    rerender({ id: 'two' });
    expect(result.current.value).toBeNull();
    await waitFor(() => expect(result.current.value).toBe('value of two'));
  });

  it('renders nothing anew for an answer equal to the one shown', async () => {
    let renders = 0;
    let answer = { phase: 'idle', items: [1, 2] };
    const { result } = renderHook(() => {
      renders += 1;
      return usePolled('thing', async () => ({ ...answer, items: [...answer.items] }));
    });
    await waitFor(() => expect(result.current.value).toEqual(answer));
    const shown = result.current.value;
    const rendered = renders;
    await act(async () => result.current.reload());
    expect(result.current.value).toBe(shown);
    // The reload itself renders once; the equal answer does not.
    expect(renders).toBe(rendered + 1);
    answer = { phase: 'running', items: [1, 2] };
    await act(async () => result.current.reload());
    await waitFor(() => expect(result.current.value).toEqual(answer));
  });

  it.each([
    ['tells of changes', true, FALLBACK_POLL_INTERVAL_MS],
    ['does not tell of changes', false, POLL_INTERVAL_MS],
  ])('while live with a shell that %s, reads at each change and on the matching interval', async (_name, tells, every) => {
    const tell = tells ? shellTellsChanges() : null;
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let reads = 0;
    renderHook(() => usePolled('thing', async () => ++reads, { live: true, pushedBy: 'progress' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const settled = reads;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(every - 1);
    });
    expect(reads).toBe(settled);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(reads).toBe(settled + 1);
    if (tell) {
      await act(async () => tell('progress'));
      expect(reads).toBe(settled + 2);
      // Another change than the one followed reads nothing.
      await act(async () => tell('supervisor'));
      expect(reads).toBe(settled + 2);
    }
  });
});

import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { usePolled } from '../../src/polling';
import { deferred } from './support';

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
});

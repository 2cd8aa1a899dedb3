// The shell module outside the desktop app (a plain browser page): no web channel.
import { describe, expect, test, vi } from 'vitest';

import { OUTSIDE_APP, confirm, invoke, revealPath } from '../../src/shell';

describe('the shell module outside the app', () => {
  test("confirm asks with the browser's own dialog", async () => {
    const asked = vi.spyOn(window, 'confirm').mockReturnValueOnce(true).mockReturnValueOnce(false);
    expect(await confirm('Stop the session now?')).toBe(true);
    expect(await confirm('Stop the session now?')).toBe(false);
    expect(asked).toHaveBeenCalledWith('Stop the session now?');
  });

  test('the other operations say that the shell is missing', async () => {
    await expect(revealPath('/tmp')).rejects.toBe(OUTSIDE_APP);
    await expect(invoke('inspect_zun_supervisor')).rejects.toBe(OUTSIDE_APP);
  });
});

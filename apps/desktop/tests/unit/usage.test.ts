import { describe, expect, it } from 'vitest';
import { checkLine, usageLine } from '../../src/usage';

describe('usage and check lines', () => {
  it.each([
    [{ turns: 12, inputTokens: 36_000, outputTokens: 2_000, costUsd: 0.41 }, '12 turns · 38k tokens · $0.41'],
    [{ turns: 1, inputTokens: 900, outputTokens: 50 }, '1 turn · 950 tokens'],
    [{ inputTokens: 1_260_000 }, '1.3M tokens'],
    [{}, null],
    [undefined, null],
  ])('%j gives %s', (usage, line) => {
    expect(usageLine(usage)).toBe(line);
  });

  it('names the last check attempt and the fix-up passes', () => {
    expect(
      checkLine({ command: 'npm test', attempts: [{ result: 'passed', exitCode: 0, durationMs: 42_300 }], fixUpPasses: 0 }),
    ).toBe('Checks passed: `npm test` (42 s)');
    expect(
      checkLine({ command: 'npm test', attempts: [{ result: 'failed', exitCode: 1, durationMs: 10 }], fixUpPasses: 1 }),
    ).toBe('Checks failed: `npm test` (exit 1) after 1 fix-up pass');
    expect(
      checkLine({ command: 'make', attempts: [{ result: 'timed_out', exitCode: null, durationMs: 1_800_000 }], fixUpPasses: 2 }),
    ).toBe('Checks failed: `make` (timed out after 30 min 0 s) after 2 fix-up passes');
    expect(checkLine(undefined)).toBeNull();
  });
});

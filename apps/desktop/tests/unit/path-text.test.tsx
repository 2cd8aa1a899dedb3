import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { PathText, splitPath } from '../../src/PathText';

describe('splitPath', () => {
  it.each([
    ['/home/dev/src/demo', ['/home/dev/src', '/demo']],
    ['/home/dev/src/demo/', ['/home/dev/src', '/demo/']],
    ['/demo', ['', '/demo']],
    ['demo', ['', 'demo']],
    ['C:\\src\\demo', ['C:\\src', '\\demo']],
  ])('%s', (path, expected) => {
    expect(splitPath(path)).toEqual(expected);
  });
});

describe('PathText', () => {
  it('keeps the whole path as its title and its text', () => {
    const { container } = render(<PathText className="repo-path" path="/home/dev/src/demo" />);
    const element = container.querySelector('.repo-path.path-text')!;
    expect(element).toHaveAttribute('title', '/home/dev/src/demo');
    expect(element.textContent).toBe('/home/dev/src/demo');
    expect(element.querySelector('.path-tail')?.textContent).toBe('/demo');
  });
});

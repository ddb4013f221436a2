import { expect, test } from 'vitest';
import { formatElapsed } from './formatElapsed';

test.each([
  [0, '00:00'],
  [9, '00:09'],
  [59, '00:59'],
  [60, '01:00'],
  [3599, '59:59'],
  [3600, '60:00'],
  [6000, '100:00'],
])('formatElapsed(%i) is %s', (seconds, text) => {
  expect(formatElapsed(seconds)).toBe(text);
});

function twoDigits(value: number): string {
  return String(value).padStart(2, '0');
}

/** Minutes and seconds as "mm:ss"; the minutes are not capped at 59. */
export function formatElapsed(seconds: number): string {
  return `${twoDigits(Math.floor(seconds / 60))}:${twoDigits(seconds % 60)}`;
}

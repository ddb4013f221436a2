// Reading the clinic service's JSON answers: a member counts as given unless it is
// missing or null, and several spellings of one member are tried in order.

export type JsonObject = Record<string, unknown>;

export function isObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null;
}

export function isPresent(value: unknown): boolean {
  return value !== undefined && value !== null;
}

/** The first value that is neither undefined nor null, or undefined when there is none. */
export function firstPresent(...values: unknown[]): unknown {
  return values.find(isPresent);
}

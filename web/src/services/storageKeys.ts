// Everything the page keeps between runs lives under these local-storage keys.
export const STORAGE_KEYS = {
  server: 'tessam-recorder:server',
  token: 'tessam-recorder:token',
  employee: 'tessam-recorder:employee',
  lastPhone: 'tessam-recorder:last-phone',
  lastMode: 'tessam-recorder:last-mode',
} as const;

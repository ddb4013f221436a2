/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Base address of the production clinic service, ending in /api/v1. */
  readonly VITE_PRODUCTION_API_BASE?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}

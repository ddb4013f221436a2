import { STORAGE_KEYS } from './storageKeys';

export type ServerId = 'public' | 'local';

export interface ServerOption {
  id: ServerId;
  label: string;
  url: string;
}

// The real production address is given at build time; the default is a placeholder
// that cannot resolve, so a build without it fails visibly instead of silently.
const PRODUCTION_API_BASE =
  import.meta.env.VITE_PRODUCTION_API_BASE || 'https://clinic.example.invalid/api/v1';

export const serverOptions: readonly ServerOption[] = [
  { id: 'public', label: '默认服务地址', url: PRODUCTION_API_BASE },
  { id: 'local', label: '开发测试地址（仅限开发使用）', url: 'http://127.0.0.1:18080/api/v1' },
];

export function getServerId(): ServerId {
  return localStorage.getItem(STORAGE_KEYS.server) === 'local' ? 'local' : 'public';
}

export function setServerId(id: string): void {
  localStorage.setItem(STORAGE_KEYS.server, id);
}

export function getApiBaseUrl(): string {
  const id = getServerId();
  return (serverOptions.find((option) => option.id === id) ?? serverOptions[0]).url;
}

import { getApiBaseUrl } from './server';
import { STORAGE_KEYS } from './storageKeys';

/** The logged-in user as the page keeps it. */
export interface Employee {
  id: number;
  name: string;
  phone: string;
  roleCode?: string;
  roleName?: string;
  departmentName?: string;
  tenantId?: number;
  tenantName?: string;
}

export function getToken(): string | null {
  return localStorage.getItem(STORAGE_KEYS.token);
}

export function getStoredEmployee(): Employee | null {
  const text = localStorage.getItem(STORAGE_KEYS.employee);
  if (!text) {
    return null;
  }
  try {
    return JSON.parse(text) as Employee | null;
  } catch {
    return null;
  }
}

export function getLastPhone(): string {
  return localStorage.getItem(STORAGE_KEYS.lastPhone) ?? '';
}

export function setLastPhone(phone: string): void {
  localStorage.setItem(STORAGE_KEYS.lastPhone, phone);
}

/** Who records now, and on which service: the owner of the recordings this machine keeps. */
export function uploadAccount(): { apiBase: string; employeeId: number | null } {
  const id = getStoredEmployee()?.id;
  return { apiBase: getApiBaseUrl(), employeeId: typeof id === 'number' && Number.isFinite(id) ? id : null };
}

/** Forgets the login only; the server, the last phone and the last mode stay. */
export function logout(): void {
  localStorage.removeItem(STORAGE_KEYS.token);
  localStorage.removeItem(STORAGE_KEYS.employee);
}

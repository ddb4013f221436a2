import { apiClient } from './http';
import { firstPresent, isObject, isPresent, type JsonObject } from './json';
import { setLastPhone, type Employee } from './session';
import { STORAGE_KEYS } from './storageKeys';

export interface Captcha {
  id: string;
  /** A URL for an image element; empty when the service sent no image. */
  image: string;
}

export async function fetchCaptcha(): Promise<Captcha> {
  const answer = await apiClient.get<JsonObject>('/auth/captcha');
  let image = '';
  if (isPresent(answer.captcha_image)) {
    image = String(answer.captcha_image);
  } else if (answer.image_data) {
    image = `data:image/png;base64,${String(answer.image_data)}`;
  }
  return { id: isPresent(answer.captcha_id) ? String(answer.captcha_id) : '', image };
}

// Optional members are left out only when the service did not send the key at all. The
// answer may be a text, a number or a flag rather than an object: it has no members then.
function sentKey(user: JsonObject, key: string): boolean {
  return isObject(user) && key in user;
}

function optionalTextMember(user: JsonObject, key: string): string | undefined {
  return sentKey(user, key) ? String(user[key]) : undefined;
}

function optionalNumberMember(user: JsonObject, key: string): number | undefined {
  return sentKey(user, key) ? Number(user[key]) : undefined;
}

function employeeFrom(user: JsonObject, phone: string): Employee {
  const employee: Employee = {
    id: Number(firstPresent(user.id, user.user_id, 0)),
    name: String(firstPresent(user.name, user.full_name, '')),
    phone: String(firstPresent(user.phone, phone)),
    roleCode: optionalTextMember(user, 'role_code'),
    roleName: optionalTextMember(user, 'role_name'),
    departmentName: optionalTextMember(user, 'department_name'),
    tenantId: optionalNumberMember(user, 'tenant_id'),
    tenantName: optionalTextMember(user, 'tenant_name'),
  };
  return employee;
}

export async function login(
  phone: string,
  password: string,
  captchaId: string,
  captchaCode: string,
): Promise<Employee> {
  const answer = await apiClient.post<JsonObject>('/auth/login/institution', {
    phone,
    password,
    captcha_id: captchaId,
    captcha_code: captchaCode,
    remember: true,
  });
  const token = String(firstPresent(answer.token, answer.access_token, ''));
  const user = isObject(answer.user) ? answer.user : answer;
  const employee = employeeFrom(user, phone);
  setLastPhone(phone);
  localStorage.setItem(STORAGE_KEYS.token, token);
  localStorage.setItem(STORAGE_KEYS.employee, JSON.stringify(employee));
  return employee;
}

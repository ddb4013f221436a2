import { beforeEach, expect, test } from 'vitest';
import { installFakeServer, json, type FakeServer } from '../test/fakeServer';
import { realtimeApi } from './realtime';

let server: FakeServer;

beforeEach(() => {
  server = installFakeServer();
});

test('each start posts a fresh request id and the fixed document members', async () => {
  localStorage.setItem('tessam-recorder:token', 'tok');
  server.on('POST', '/emr/realtime/sessions', json(200, { encounter_id: 1 }));
  await realtimeApi.start();
  await realtimeApi.start({ customerId: 4, templateVersionId: 6 });
  const [first, second] = server.requests.map((request) => request.body as Record<string, unknown>);
  const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  expect(first.client_request_id).toMatch(uuid);
  expect(second.client_request_id).toMatch(uuid);
  expect(second.client_request_id).not.toBe(first.client_request_id);
  expect(Object.keys(first)).toEqual(['client_request_id', 'document_type', 'visit_type']);
  expect(first).toMatchObject({ document_type: '门诊病历', visit_type: '初诊' });
  expect(Object.keys(second)).toEqual([
    'client_request_id',
    'customer_id',
    'template_version_id',
    'document_type',
    'visit_type',
  ]);
  expect(second).toMatchObject({ customer_id: 4, template_version_id: 6 });
  expect(server.requests[0].headers.Authorization).toBe('Bearer tok');
});

test('a kept recording sends its own request id on every attempt', async () => {
  server.on('POST', '/emr/realtime/sessions', json(503, { message: '维护中' }));
  const id = '0b7c2f4e-5a1d-4c3b-9e8f-7a6b5c4d3e2f';
  await expect(realtimeApi.start({ clientRequestId: id })).rejects.toThrow('维护中');
  server.on('POST', '/emr/realtime/sessions', json(200, { encounter_id: 3 }));
  await realtimeApi.start({ clientRequestId: id });
  expect(server.requests.map((request) => (request.body as Record<string, unknown>).client_request_id)).toEqual([id, id]);
  expect(Object.keys(server.requests[1].body as object)).toEqual(['client_request_id', 'document_type', 'visit_type']);
});

test.each([
  ['a full answer', { data: { encounter_id: 57, record_id: 9, patient_snapshot: { name: 'x' } } }, { encounterId: 57, recordId: '9', patientSnapshot: { name: 'x' } }],
  ['texts', { encounter_id: '57', record_id: 'r' }, { encounterId: 57, recordId: 'r', patientSnapshot: {} }],
  ['nothing', {}, { encounterId: 0, recordId: '', patientSnapshot: {} }],
  ['nulls', { encounter_id: null, record_id: null, patient_snapshot: null }, { encounterId: 0, recordId: '', patientSnapshot: {} }],
])('reads %s', async (_, answer, expected) => {
  server.on('POST', '/emr/realtime/sessions', json(200, answer));
  await expect(realtimeApi.start()).resolves.toEqual(expected);
});

test('a failure shows the service text, or the status when only detail is given', async () => {
  server.on('POST', '/emr/realtime/sessions', json(400, { error: '科室未配置模板' }));
  await expect(realtimeApi.start()).rejects.toThrow('科室未配置模板');
  server.on('POST', '/emr/realtime/sessions', json(409, { detail: 'conflict' }));
  await expect(realtimeApi.start()).rejects.toThrow('请求失败 (409)');
});

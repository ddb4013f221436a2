import { postJson } from './http';
import { firstPresent, type JsonObject } from './json';
import { buildRealtimeWsUrl } from './websocket';

export interface RealtimeSession {
  /** 0 (or not a number) means that no session was created. */
  encounterId: number;
  recordId: string;
  patientSnapshot: Record<string, unknown>;
}

export interface RealtimeStartOptions {
  customerId?: number;
  templateVersionId?: number;
  /**
   * The request id of a recording kept on this machine, sent again on every attempt so that the
   * service answers a retry with the same encounter. Without it, every call draws a new one.
   */
  clientRequestId?: string;
}

export const realtimeApi = {
  async start(options: RealtimeStartOptions = {}): Promise<RealtimeSession> {
    // A fresh id on every call of a new recording: a failed creation must never be replayed as
    // the same request.
    const answer = await postJson<JsonObject>('/emr/realtime/sessions', {
      client_request_id: options.clientRequestId ?? crypto.randomUUID(),
      customer_id: options.customerId,
      template_version_id: options.templateVersionId,
      document_type: '门诊病历',
      visit_type: '初诊',
    });
    return {
      encounterId: Number(firstPresent(answer.encounter_id, 0)),
      recordId: String(firstPresent(answer.record_id, '')),
      patientSnapshot: firstPresent(answer.patient_snapshot, {}) as JsonObject,
    };
  },
};

/** Creates a realtime session and answers the address its audio is streamed to. */
export async function createRealtimeSessionUrl(options: RealtimeStartOptions = {}): Promise<string> {
  const session = await realtimeApi.start(options);
  if (!session.encounterId) {
    throw new Error('无法创建接诊会话');
  }
  return buildRealtimeWsUrl(session.encounterId);
}

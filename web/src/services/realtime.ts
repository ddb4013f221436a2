import { postJson } from './http';
import { firstPresent, type JsonObject } from './json';

export interface RealtimeSession {
  /** 0 (or not a number) means that no session was created. */
  encounterId: number;
  recordId: string;
  patientSnapshot: Record<string, unknown>;
}

export interface RealtimeStartOptions {
  customerId?: number;
  templateVersionId?: number;
}

export const realtimeApi = {
  async start(options: RealtimeStartOptions = {}): Promise<RealtimeSession> {
    // A fresh id on every call: a failed creation must never be replayed as the same request.
    const answer = await postJson<JsonObject>('/emr/realtime/sessions', {
      client_request_id: crypto.randomUUID(),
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

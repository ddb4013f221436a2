import { postJson } from './http';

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

type JsonObject = Record<string, unknown>;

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
    const encounterId = answer.encounter_id;
    const recordId = answer.record_id;
    const snapshot = answer.patient_snapshot;
    return {
      encounterId: encounterId === undefined || encounterId === null ? 0 : Number(encounterId),
      recordId: recordId === undefined || recordId === null ? '' : String(recordId),
      patientSnapshot: snapshot === undefined || snapshot === null ? {} : (snapshot as JsonObject),
    };
  },
};

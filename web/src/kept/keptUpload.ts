import { keptUploadFailed, textOfFailure, uploadKeptRecording, type KeptRecording } from '../bridge/bridge';
import { createRealtimeSessionUrl } from '../services';

/**
 * Starts the later upload of a kept recording: its own new realtime session, created with the
 * request id the recording keeps for every attempt, so that a service that saw an earlier
 * attempt answers with the same encounter. A session that cannot be created is told to the
 * native side, which counts it as a failed attempt with that reason. Rejects with the native
 * side's refusal of the upload.
 */
export async function uploadKept(recording: KeptRecording): Promise<void> {
  let wsUrl: string;
  try {
    wsUrl = await createRealtimeSessionUrl({ clientRequestId: recording.client_request_id || undefined });
  } catch (failure) {
    await keptUploadFailed(recording.id, textOfFailure(failure));
    return;
  }
  await uploadKeptRecording(recording.id, wsUrl);
}

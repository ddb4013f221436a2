import type { KeptRecording } from '../bridge/bridge';

const twoDigits = (value: number) => String(value).padStart(2, '0');

/** When a recording started, in this machine's local time: "12-15 09:30". */
export function startedAtText(startedAtMs: number): string {
  const at = new Date(startedAtMs);
  return `${twoDigits(at.getMonth() + 1)}-${twoDigits(at.getDate())} ${twoDigits(at.getHours())}:${twoDigits(at.getMinutes())}`;
}

export function stateText({ state, progress, reason }: KeptRecording): string {
  switch (state) {
    case 'uploading':
      return `正在上传 ${progress}%`;
    case 'failed':
      return `上传失败：${reason ?? ''}`;
    default:
      return '等待网络';
  }
}

/** The idle view's line: an upload under way, else how many recordings wait. */
export function pendingText(recordings: readonly KeptRecording[]): string {
  const uploading = recordings.find((recording) => recording.state === 'uploading');
  return uploading ? `正在上传录音 ${uploading.progress}%` : `${recordings.length} 条录音待上传`;
}

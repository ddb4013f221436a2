#pragma once

#include "recording/recording_commands.hpp"
#include "shell/invocation.hpp"

namespace recording {

// The commands on the recordings kept on this machine. Each answers the call, from the event
// loop; the kept recordings' work on the disk runs on their worker.
//   set_upload_account {apiBase, employeeId}   both null when nobody is logged in
//   kept_recordings {}                          the account's kept recordings, oldest first
//   upload_kept_recording {id, wsUrl}           a later upload into the page's new session
//   kept_upload_failed {id, failure}            the page could not create that session
//   export_kept_recording {id}                  a WAV through the save dialog: its path or null
//   delete_kept_recording {id}
// {apiBase, employeeId}: who is logged in where, as the page names it.
support::Result<kept::Account> read_account(const shell::Invocation& invocation);

void set_upload_account(shell::Invocation& invocation, RecordingServices& services);
void list_kept_recordings(shell::Invocation& invocation, RecordingServices& services);
void upload_kept_recording(shell::Invocation& invocation, RecordingServices& services);
void kept_upload_failed(shell::Invocation& invocation, RecordingServices& services);
void export_kept_recording(shell::Invocation& invocation, RecordingServices& services);
void delete_kept_recording(shell::Invocation& invocation, RecordingServices& services);

}  // namespace recording

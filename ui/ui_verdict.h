// The user interface's verdict on a record or snapshot key: whether it
// started what the key asked for. The recorder actions publish it as soon as
// they know, before any message that explains a refusal; a remote command
// that posted the key waits for it.
#pragma once

enum UiVerdict : int { kUiVerdictNone = 0, kUiVerdictStarted = 1, kUiVerdictRefused = 2 };

// Forgets an earlier verdict (called before the key is posted).
void ui_verdict_arm();
// The overlay thread: the key it acted on started (true) or was refused.
void ui_verdict_publish(bool started);
// Waits up to ms for a verdict published since the arm; kUiVerdictNone when none came.
int ui_verdict_wait(int ms);

#pragma once

namespace quorlin::ui {

// Sends Qt's own messages (its warnings quote outside text: a runtime folder, a display's name) to
// standard error one line each: Qt's prefix as its message pattern writes it ("<category>: " by
// default, QT_MESSAGE_PATTERN when set), then the message, the whole with its control characters
// escaped as the diagnostic log escapes them (platform::writeStandardError). A fatal message still
// ends the process, as Qt ends it. Call once, before the application object is built, so that its
// start-up warnings go the same way; the messages may then come from any thread.
void installQtMessageLines();

}  // namespace quorlin::ui

/*
 * Formats each Qt message with qFormatLogMessage, so the message pattern applies, and passes the
 * line to the platform's standard-error writer.
 */
#include "QuorlinAgent/ui/QtMessageLines.h"

#include <QString>
#include <QtGlobal>

#include "QuorlinAgent/platform/Log.h"

namespace quorlin::ui {
namespace {

void writeQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  platform::writeStandardError(qFormatLogMessage(type, context, message).toStdString());
}

}  // namespace

void installQtMessageLines() { qInstallMessageHandler(writeQtMessage); }

}  // namespace quorlin::ui

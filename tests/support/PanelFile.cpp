/*
 * Drains the panel device file, decoding what has been written since the previous call.
 */
#include "tests/support/PanelFile.h"

#include <QFile>

#include <gtest/gtest.h>

QList<PanelView::Message> PanelFile::take() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadWrite)) {
        ADD_FAILURE() << "cannot read the panel file " << m_path.toStdString();
        return {};
    }
    const PanelView::Recording recording = PanelView::decode(file.readAll());
    // Every command is one whole 8-byte message.
    EXPECT_EQ(recording.trailingBytes, 0) << "partial message in " << m_path.toStdString();
    // Without this the next call would return the same messages again.
    file.resize(0);
    return recording.messages;
}

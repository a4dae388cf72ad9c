#pragma once

#include "tools/panelview/PanelRecording.h"

#include <QList>
#include <QString>

#include <ostream>

// The panel device file of a simulated instrument, read back message by
// message.
class PanelFile
{
public:
    explicit PanelFile(const QString &path) : m_path(path) {}

    // Messages written since the last take(); empties the file but keeps it,
    // so that the panel stays present.
    QList<PanelView::Message> take() const;

private:
    QString m_path;
};

namespace PanelView {

inline Message message(quint32 type, quint8 byte6, quint8 byte7)
{
    Message m;
    m.type = type;
    m.byte6 = byte6;
    m.byte7 = byte7;
    return m;
}

// Readable failures in GoogleTest output.
inline void PrintTo(const Message &m, std::ostream *os)
{
    *os << "{type " << m.type << ", param " << m.parameter << ", " << int(m.byte6) << ", "
        << int(m.byte7) << "}";
}

} // namespace PanelView

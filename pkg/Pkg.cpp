#include "pkg/Pkg.h"

Pkg::Pkg(int mode, InstallProgressNotifier *notifier)
    : m_mode(mode)
    , m_notifier(notifier)
{
    Q_UNUSED(m_mode);
    Q_UNUSED(m_notifier);
}

Pkg::~Pkg() = default;

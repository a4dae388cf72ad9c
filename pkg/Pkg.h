#pragma once

#include <QObject>

class InstallProgressNotifier;

// The package object: the package file, the chunk slots and the extraction
// context, with the installation steps that walk the package.
class Pkg : public QObject
{
    Q_OBJECT
public:
    Pkg(int mode, InstallProgressNotifier *notifier);
    ~Pkg() override;

private:
    int m_mode;
    InstallProgressNotifier *m_notifier;
};

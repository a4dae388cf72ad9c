#pragma once

#include <QtGlobal>

// The kinds of chunk the package tools tell apart: one for each way a
// payload is read and shown. payloadKind() switches over every type code of
// Chunk::Type, and every tool switches over PayloadKind, all without a
// default and built with -Werror=switch: a type code or kind added
// anywhere does not build until each of them says what to do with it.
enum class PayloadKind {
    Description, // XML
    Header,
    SystemFile,  // UPDATE_KERNEL to USER_KERNEL
    Script,
    Directory,
    File,
    Link,
    Tar,
    Unknown,     // codes of 20 and more: skipped by every reader
};

PayloadKind payloadKind(quint32 type);

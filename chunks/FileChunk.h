#pragma once

#include "chunks/EntryAttributes.h"
#include "pkg/Chunk.h"
#include "pkg/ExtractionServices.h"

#include <QString>

class PayloadReader;

// A file chunk (code 17): one file to install on the device, possibly
// compressed or encrypted, with its digest, attributes and date.
//
// Payload: 16-byte MD5 of the installed content, the 8-byte attribute
// block, u32 installed size, the processing byte (compression code in the
// low four bits, encryption code in the high four), the destination, date
// "MM/dd/yyyy" and time "hh:mm" (zero-terminated), then the stored data up
// to the end of the payload.
class FileChunk : public Chunk
{
public:
    explicit FileChunk(InstallProgressNotifier *notifier);

    // Adds the installed size to the bytes to process, whatever the
    // condition (a skipped file reports it as progress).
    bool countBytes(CompositeFile &pkg, ExtractContext &ctx) override;
    // Marks the partition the file is written into, unless its condition
    // skips it.
    bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx) override;
    // Adds the installed size, less what the file replaces, to its
    // partition's required bytes, unless its condition skips it.
    bool addRequiredSpace(CompositeFile &pkg, ExtractContext &ctx) override;
    // Installs the file.
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;

    // The fields in front of a file's data, as far as a reader needs them.
    struct Head
    {
        quint8 digest[Chunk::digestSize] = {};
        AttributeBlock block;
        quint32 size = 0;
        quint8 processing = 0;
        QString destination;
        QString date;
        QString time;

        quint8 compression() const { return processing & 0x0F; }
        quint8 encryption() const { return processing >> 4; }

        // Digest, attribute block and size.
        bool readSize(PayloadReader &reader);
        // As readSize, then the processing byte and the destination.
        bool readDestination(PayloadReader &reader);
        // Everything up to the data, which fill the rest of the payload.
        bool readAll(PayloadReader &reader);
    };

private:
    // Where the payload's stored data become files.
    ExtractionServices extraction;
};

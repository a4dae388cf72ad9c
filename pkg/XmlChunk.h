#pragma once

#include "pkg/Chunk.h"
#include "pkg/ExtractionServices.h"

// The description XML chunk (type 0): the package description file exactly
// as the writer read it. The installation never asks for it; extracting it
// writes the file to the destination when that ends in "xml", otherwise to
// xml_src.xml in the destination directory.
class XmlChunk : public Chunk
{
public:
    XmlChunk();

    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;

    static QString targetPath(const QString &destination);

private:
    // Where the payload's stored data become files.
    ExtractionServices extraction;
};

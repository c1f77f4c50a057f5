/*
 * Builds firmware package files: a zeroed header of kHeaderSize bytes holding identity fields,
 * three image records and an information text, then the present images in record order. Image
 * fills a slot, Fields derives a record's offset, length and CRC from the slots, and Build lays
 * out the file and then applies the requested breakages. ReadImageFile loads an input image under
 * a size ceiling, and WriteTo stores Build's bytes.
 */
#include "fwpbuild/package_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "device/crc32.h"
#include "fs/fs.h"

namespace fwp {

namespace {

// 48 bytes of identity, three 16-byte image records, the information text.
static_assert(48 + 3 * 16 + kInfoTextSize == kHeaderSize, "package header is 352 bytes");

// Little-endian, so 0x01020304 is stored as 04 03 02 01.
void PutLe32(std::vector<uint8_t>& file, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A longer text is cut to width; a shorter one leaves the rest of the field as Build zeroed it.
void PutText(std::vector<uint8_t>& file, size_t at, size_t width, const std::string& text) {
    std::memcpy(&file[at], text.data(), std::min(width, text.size()));
}

}  // namespace

uint32_t ImageCrc(const std::vector<uint8_t>& bytes) { return sim::lumarel::Crc32(bytes); }

PackageBuilder& PackageBuilder::Image(Record r, std::vector<uint8_t> bytes, uint32_t address) {
    ImageSlot& p = slots_[size_t(r)];
    p.bytes = std::move(bytes);
    p.address = address;
    p.present = true;
    return *this;
}

RecordFields PackageBuilder::Fields(Record r) const {
    // The offset is the header plus every earlier present image: a 2500-byte Image1 and no Image2
    // put Config at 352 + 2500 = 2852.
    size_t offset = kHeaderSize;
    for (size_t i = 0; i < size_t(r); ++i)
        if (slots_[i].present) offset += slots_[i].bytes.size();
    const ImageSlot& p = slots_[size_t(r)];
    RecordFields f;
    if (!p.present) return f;
    f.fileOffset = int32_t(offset);
    f.targetAddress = p.address;
    f.length = int32_t(p.bytes.size());
    f.crc = ImageCrc(p.bytes);
    return f;
}

std::vector<uint8_t> PackageBuilder::Build() const {
    std::vector<uint8_t> file(kHeaderSize, 0);
    std::copy(magic_.begin(), magic_.end(), file.begin());
    PutLe32(file, 4, uint32_t(format_));
    PutText(file, 8, 8, date_);
    PutText(file, 16, 8, time_);
    PutLe32(file, 24, uint32_t(softwareId_));
    PutLe32(file, 28, uint32_t(softwareVersion_));
    PutLe32(file, 32, uint32_t(model_));
    PutLe32(file, 36, uint32_t(vendor_));
    std::copy(reservedBytes_.begin(), reservedBytes_.end(), file.begin() + 40);
    PutLe32(file, 44, uint32_t(reservedWord_));
    PutText(file, 96, kInfoTextSize, info_);
    for (const ImageSlot& p : slots_)
        if (p.present) file.insert(file.end(), p.bytes.begin(), p.bytes.end());
    for (size_t i = 0; i < slots_.size(); ++i) {
        RecordFields f = Fields(Record(i));
        if (slots_[i].present) {
            // Breakages change present records only; the explicit length and offset overrides
            // after them win and also reach absent records, and all-ones replaces every field.
            if (wrongCrc_[i]) f.crc ^= 0x00000001u;
            // Ends the record pastEnd_ bytes beyond the untruncated file: 1 gives offset + length
            // = 3153 for a 3152-byte file.
            if (pastEnd_[i] != 0) f.length = int32_t(file.size()) - f.fileOffset + pastEnd_[i];
            if (negative_[i]) f.fileOffset = -f.fileOffset;
        }
        if (length_[i]) f.length = *length_[i];
        if (offset_[i]) f.fileOffset = *offset_[i];
        if (allOnes_[i]) f = RecordFields{-1, 0xFFFFFFFFu, -1, 0xFFFFFFFFu};
        const size_t at = RecordOffset(Record(i));
        PutLe32(file, at, uint32_t(f.fileOffset));
        PutLe32(file, at + 4, f.targetAddress);
        PutLe32(file, at + 8, uint32_t(f.length));
        PutLe32(file, at + 12, f.crc);
    }
    // Comes last, so the records still describe the full file.
    if (truncate_ && *truncate_ < file.size()) file.resize(*truncate_);
    return file;
}

ImageFile ReadImageFile(const std::filesystem::path& path, size_t limit) {
    ImageFile result;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.status = ImageFile::Status::CannotRead;
        return result;
    }
    constexpr size_t kChunk = 64 * 1024;
    std::vector<uint8_t> bytes;
    // Reads at most limit + 1 bytes in 64 KiB chunks, so an endless source stops as soon as it
    // proves too large. With limit 1000, a 1000-byte file returns 1000 of the 1001 asked for and
    // is Ok; a 1001-byte file fills the request and is TooLarge.
    while (bytes.size() <= limit) {
        const size_t at = bytes.size(), want = std::min(kChunk, limit + 1 - at);
        bytes.resize(at + want);
        in.read(reinterpret_cast<char*>(bytes.data() + at), std::streamsize(want));
        const size_t got = size_t(in.gcount());
        bytes.resize(at + got);
        if (got < want) break;
    }
    // Bytes are kept only when the status is Ok.
    if (in.bad()) result.status = ImageFile::Status::CannotRead;  // a folder, a failing device
    else if (bytes.size() > limit) result.status = ImageFile::Status::TooLarge;
    else if (bytes.empty()) result.status = ImageFile::Status::Empty;
    else result.bytes = std::move(bytes);
    return result;
}

void PackageBuilder::WriteTo(const std::filesystem::path& path) const {
    const std::vector<uint8_t> file = Build();
    if (!fs::ReplaceFileContent(path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size())))
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace fwp

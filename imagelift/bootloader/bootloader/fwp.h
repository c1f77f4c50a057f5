// Firmware packages (".fwp"): reading, checking, and their dates, times and versions as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bootloader/records.h"
#include "fs/fs.h"

namespace basBootloader {

FwpStruct ByteArrayToFwpStruct(const ByteArray& data);
bool IsValidFwp(const FwpHeader& header);
bool IsValidFwp(const FwpStruct& package);
FwpHeader LoadFWPQuiet(const std::string& fileName);
FwpStruct LoadFWP(const std::string& fileName);
int32_t FwpDateTimeToDate(const ByteArray& date, const ByteArray& time, fs::SYSTEMTIME& st);
std::string VersionToString(int32_t version);
std::string FormatFwpDate(const ByteArray& date);
std::string FormatFwpTime(const ByteArray& time);
std::string FormatFwpLocalDateTime(const ByteArray& date, const ByteArray& time);

// Why an image record cannot stand for bytes of its package going to `targetAddress`, or ""
// when it can. A record whose length is 0 or less stands for no image (the package holds none of
// that kind), whatever its other fields, and always passes. One that holds an image is refused
// when its bytes start before the file or inside the package header, end past the file's
// `fileBytes`, or go to a target range that runs past the 32-bit address space.
std::string ImpossibleRecordReason(const FwpImageRecord& record, int64_t fileBytes, uint32_t targetAddress);

// The first impossible one of the records a download takes from a package of `fileBytes` bytes
// (Image1 at its own address, then the configuration data at `configAddress`), as
// "Image1 record (offset o, length n) <reason>" or "CNE record ...", or "" when both are sound.
// Such a package is refused whole before anything reaches a target: its other record cannot be
// trusted either.
std::string ImpossiblePackageRecords(const FwpHeader& header, int64_t fileBytes, int32_t configAddress);

// What a download may make of a package before anything of it reaches a target. Every path that
// sends a package (the download window, the bootloader's own download, the unattended run) asks
// here; each says the outcome in its own words and asks its own questions.
enum class PackageVerdict {
    // The package may go to the target.
    Ok,
    // No package's magic: the file could not be read, or holds something else.
    NotAPackage,
    // Shorter than a package header.
    TooShort,
    // A record cannot be what it says (PackageCheck::Why names it).
    ImpossibleRecords,
    // Made for another hardware model, and the override switch is off.
    ModelMismatch,
    // Made for another hardware model, and the override switch is on: the download goes on only
    // where the person asked says so (unattended, it goes on).
    ModelOverridden,
};

struct PackageCheck {
    PackageVerdict Verdict = PackageVerdict::Ok;
    // ImpossibleRecords: which record and why, as ImpossiblePackageRecords gives it.
    std::string Why;
    // ModelMismatch, ModelOverridden: the two hardware model IDs compared.
    int32_t PackageModel = 0;
    int32_t TargetModel = 0;
};

// Checks a package of `fileBytes` bytes, in this order: its magic and its size, its records (the
// configuration data going to `configAddress`), then its hardware model against `targetModel`,
// the model the target's information registers report; without a target (nullopt) the model is
// not compared. `overrideModel` is the override switch of the hardware-compatibility test.
PackageCheck CheckPackage(const FwpHeader& header, int64_t fileBytes, int32_t configAddress,
                          std::optional<int32_t> targetModel, bool overrideModel);
// The same for a package LoadFWP read: its file data holds one element more than the file (the
// read's trailing zero), and a package that failed to load holds that element alone.
PackageCheck CheckPackage(const FwpStruct& package, int32_t configAddress, std::optional<int32_t> targetModel,
                          bool overrideModel);

}  // namespace basBootloader

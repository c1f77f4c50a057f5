// Firmware packages: parsing, checks, the loaders and the date, time and version texts.
#include "tests/boot_fixture.h"
#include "bootloader/fwp.h"

#include "fwpbuild/package_builder.h"

namespace boottest {
namespace {

using namespace basBootloader;

// Adds one helper to the shared boot fixture, so the loaders that take a path can be tested
// against real files under the fixture's root_ directory.
class Packages : public BootTest {
protected:
    // Writes the built package to root_/name and returns that path. Tests that keep several files
    // at once pass distinct names, as the loader test does with good.fwp, bad.fwp and huge.fwp.
    std::string Write(const fwp::PackageBuilder& b, const std::string& name = "p.fwp") {
        std::string path = root_ + "/" + name;
        b.WriteTo(path);
        return path;
    }
};

// Copies the string's full range, so embedded zero bytes such as the padding of an eight-byte time
// field survive into the array.
ByteArray Text(const std::string& s) { return ByteArray(s.begin(), s.end()); }

TEST_F(Packages, SizeAndMagicChecks) {
    ByteArray bytes = fwp::PackageBuilder().Build();
    // A builder with no records yields only the header, so 352 is the header's size, the same size
    // CheckPackage's messages call the package header below.
    ASSERT_EQ(bytes.size(), 352u);
    // An array that is exactly header-sized is refused. The parser reports the highest index, 351,
    // and wants at least one element past it.
    EXPECT_FALSE(IsValidFwp(ByteArrayToFwpStruct(bytes)));
    EXPECT_TRUE(Find("ERROR: not enough data passed into basBootloader.ByteArrayToFwpStruct!  ubound(bytData)=351!  "
                     "Exiting abnormally."));
    // One extra element, the kind LoadFWP's read leaves, is enough to parse. FileData keeps every
    // element, 353 here.
    bytes.push_back(0);
    FwpStruct parsed = ByteArrayToFwpStruct(bytes);
    EXPECT_TRUE(IsValidFwp(parsed));
    EXPECT_EQ(parsed.FileData.size(), 353u);
    EXPECT_EQ(parsed.Header.HardwareModelId, 460);
    EXPECT_EQ(parsed.Header.VendorId, 0x0A3C7E);

    // A 352-byte file passes (the reader adds one byte), a 351-byte one does not.
    EXPECT_TRUE(IsValidFwp(LoadFWP(Write(fwp::PackageBuilder()))));
    // Truncating the file to 351 bytes leaves 352 elements after the read, one short of what the
    // parser needs.
    EXPECT_FALSE(IsValidFwp(LoadFWP(Write(fwp::PackageBuilder().TruncateTo(351)))));

    // A package with another magic is still parsed far enough to expose that magic. The image
    // record is given so the array is longer than the header.
    FwpStruct foreign = ByteArrayToFwpStruct(fwp::PackageBuilder().BadMagic().Image1(ByteArray(8, 1), 0).Build());
    EXPECT_EQ(foreign.Header.Magic, 0x76536B64);
    EXPECT_FALSE(IsValidFwp(foreign));
    // The magic is read first and the rest is skipped, so every other field keeps its zero
    // default.
    EXPECT_EQ(foreign.Header.SoftwareId, 0) << "nothing but the magic is read";
    // A default-constructed header fails the magic check too, so an unfilled header is never taken
    // as valid.
    EXPECT_FALSE(IsValidFwp(FwpHeader{}));
}

TEST_F(Packages, TheVerdictBeforeADownload) {
    using fwp::Record;
    // As LoadFWP leaves a package: its file's bytes and the read's trailing element.
    const auto loaded = [](const fwp::PackageBuilder& b) {
        // The extra element mirrors the file read. The message texts below still give the file as
        // 460 bytes, so size checks count only the built bytes.
        ByteArray bytes = b.Build();
        bytes.push_back(0);
        return ByteArrayToFwpStruct(bytes);
    };
    const auto sound = [] {
        // The total is 352 header bytes plus a 100-byte image plus 8 configuration bytes, 460
        // bytes in all. Model 460 matches the target model in most cases.
        return fwp::PackageBuilder().HardwareModel(460).Image1(ByteArray(100, 1), 0).Config(ByteArray(8, 2));
    };
    // Each case names its input, the model the target reports (nullopt when unknown) and whether a
    // model mismatch may be overridden. The last three cases show that record checks run before
    // the model check and win even with the override on. PastEnd(Image1, 1) makes the image 109
    // bytes long: 352 + 109 = 461, one byte past 460.
    const struct {
        const char* what;
        FwpStruct package;
        std::optional<int32_t> targetModel;
        bool overrideModel;
        PackageVerdict verdict;
        std::string why;
    } cases[] = {
        {"sound, same model", loaded(sound()), 460, false, PackageVerdict::Ok, ""},
        {"sound, no target known", loaded(sound()), std::nullopt, false, PackageVerdict::Ok, ""},
        {"failed to load", FwpStruct{}, 460, false, PackageVerdict::NotAPackage, ""},
        {"another magic", ByteArrayToFwpStruct(sound().BadMagic().Build()), 460, false, PackageVerdict::NotAPackage,
         ""},
        {"another model", loaded(sound()), 461, false, PackageVerdict::ModelMismatch, ""},
        {"another model, override on", loaded(sound()), 461, true, PackageVerdict::ModelOverridden, ""},
        {"image past the file's end", loaded(sound().PastEnd(Record::Image1, 1)), 460, false,
         PackageVerdict::ImpossibleRecords, "Image1 record (offset 352, length 109) runs outside the file (460 bytes)"},
        {"configuration data inside the header", loaded(sound().Offset(Record::Config, 300)), 461, true,
         PackageVerdict::ImpossibleRecords,
         "CNE record (offset 300, length 8) starts inside the 352-byte package header"},
        {"impossible records come before the model", loaded(sound().NegativeOffset(Record::Image1)), 461, false,
         PackageVerdict::ImpossibleRecords,
         "Image1 record (offset -352, length 100) runs outside the file (460 bytes)"},
    };
    for (const auto& c : cases) {
        // Every case uses kConfigDataAddress as the configuration record's destination. The
        // address check at the end of this test varies that destination.
        const PackageCheck check = CheckPackage(c.package, kConfigDataAddress, c.targetModel, c.overrideModel);
        EXPECT_EQ(check.Verdict, c.verdict) << c.what;
        EXPECT_EQ(check.Why, c.why) << c.what;
        // The package and target models are filled for the two model verdicts. Only then are they
        // compared: 460 from the package, 461 from the target.
        if (c.verdict == PackageVerdict::ModelMismatch || c.verdict == PackageVerdict::ModelOverridden) {
            EXPECT_EQ(check.PackageModel, 460) << c.what;
            EXPECT_EQ(check.TargetModel, 461) << c.what;
        }
    }
    // A header read on its own, against its file's size: shorter than the header it claims.
    const FwpHeader header = loaded(sound()).Header;
    // This overload takes a header and its file's size apart from any byte array. A size one below
    // the header's 352 bytes is TooShort before any record is looked at.
    EXPECT_EQ(CheckPackage(header, kFwpHeaderBytes - 1, kConfigDataAddress, 460, false).Verdict,
              PackageVerdict::TooShort);
    // At 460 bytes every record fits: the image runs from 352 to 452 and the configuration data
    // from 452 to 460. The next check moves only the configuration data's target address to
    // 0xFFFFFFFC, where its 8 bytes would end beyond 2^32.
    EXPECT_EQ(CheckPackage(header, 460, kConfigDataAddress, 460, false).Verdict, PackageVerdict::Ok);
    // The configuration data's record is judged where it goes: at the top of the address space
    // eight bytes do not fit.
    EXPECT_EQ(CheckPackage(header, 460, int32_t(0xFFFFFFFCu), 460, false).Why,
              "CNE record (offset 452, length 8) runs past the end of the 4 GiB address space (target address "
              "0xFFFFFFFC)");
}

TEST_F(Packages, HeaderFieldsAndInfoText) {
    ByteArray image(100, 3), config(40, 4);
    auto b = fwp::PackageBuilder().SoftwareId(77).SoftwareVersion(0x01020304).InfoText("ABCDEFGHI").Image1(image, 0x10000000).Config(config);
    // No element is appended here. The image and configuration data make the array 492 bytes, well
    // past the header, so it parses anyway.
    FwpStruct p = ByteArrayToFwpStruct(b.Build());
    EXPECT_EQ(p.Header.SoftwareId, 77);
    // The builder places the first image directly after the 352-byte header.
    EXPECT_EQ(p.Header.Image1.FileOffset, 352);
    EXPECT_EQ(p.Header.Image1.TargetAddress, 0x10000000);
    EXPECT_EQ(p.Header.Image1.Length, 100);
    // The CRC field is signed, so it is compared through uint32_t with the builder's own CRC of
    // the same bytes.
    EXPECT_EQ(uint32_t(p.Header.Image1.Crc), fwp::ImageCrc(image));
    EXPECT_EQ(p.Header.Cne.Length, 40);
    // The text ends after its first zero byte and keeps that zero. The raw 256-byte field stays
    // available in InfoTextBytes.
    EXPECT_EQ(p.Header.InfoText, std::string("ABCDEFGHI") + '\0');
    EXPECT_EQ(p.Header.InfoTextBytes.size(), 256u);
    // The date field holds eight ASCII digits, YYYYMMDD, which the builder sets by default.
    EXPECT_EQ(std::string(p.Header.Date.begin(), p.Header.Date.end()), "20260105");

    FwpStruct full = ByteArrayToFwpStruct(fwp::PackageBuilder().InfoText(std::string(256, 'x')).Image1(image, 0).Build());
    // A text that fills all 256 bytes with no zero keeps all 256 characters.
    EXPECT_EQ(full.Header.InfoText.size(), 256u);
    FwpStruct empty = ByteArrayToFwpStruct(fwp::PackageBuilder().Image1(image, 0).Build());
    // With no text set, InfoText comes back as the whole field of 256 zero bytes.
    EXPECT_EQ(empty.Header.InfoText, std::string(256, '\0'));
}

TEST_F(Packages, LoadersAndTheirLines) {
    const std::string good = Write(fwp::PackageBuilder().Image1(ByteArray(2000, 1), 0), "good.fwp");
    FwpStruct p = LoadFWP(good);
    EXPECT_TRUE(IsValidFwp(p));
    // The size is 352 + 2000 + 1: the header, the image and the element the read adds.
    EXPECT_EQ(p.FileData.size(), 2353u);
    EXPECT_TRUE(Find("Reading '" + good + "'..."));
    // The version line prints each value in decimal and hex. 0x1000000 is 16777216, and the date
    // and time fields are rendered as UTC.
    EXPECT_TRUE(Find("FWP version:  software id = 1 (0x1),  software version = 16777216 (0x1000000),  date/time = "
                     "2026-01-05 12:00:00 utc"));
    // The quiet loader returns the header itself rather than the whole package.
    EXPECT_EQ(LoadFWPQuiet(good).Image1.Length, 2000);

    // Clearing the log first lets the Find checks below see only the lines logged by the bad file.
    ClearLines();
    const std::string bad = Write(fwp::PackageBuilder().BadMagic().Image1(ByteArray(10, 1), 0), "bad.fwp");
    EXPECT_FALSE(IsValidFwp(LoadFWP(bad)));
    EXPECT_TRUE(Find("Load FWP error: Failed to validate file '" + bad + "'!"));
    // The header is checked before the full read, so a bad magic never reaches the "Reading" line.
    EXPECT_FALSE(Find("Reading '")) << "the whole file is read only after the header passed";
    EXPECT_FALSE(IsValidFwp(LoadFWPQuiet(bad)));
    EXPECT_TRUE(Find("Load FWP error: the currently selected image file is not valid!"));

    const std::string missing = root_ + "/missing.fwp";
    // A file that cannot be opened still yields a one-element FileData, and IsValidFwp on it
    // fails.
    EXPECT_EQ(LoadFWP(missing).FileData.size(), 1u);
    EXPECT_TRUE(Find("Load FWP error: failed to load file '" + missing + "' into memory."));

    // A file too large for any package (sparse here) is refused after its header passed,
    // before it is read.
    const std::string huge = Write(fwp::PackageBuilder().Image1(ByteArray(10, 1), 0), "huge.fwp");
    // The file grows to 2^31 bytes, one past INT32_MAX. A sparse resize keeps this cheap, and the
    // header written earlier stays in place.
    std::filesystem::resize_file(huge, uint64_t(INT32_MAX) + 1);
    ClearLines();
    EXPECT_EQ(LoadFWP(huge).FileData.size(), 1u);
    // The header passes and "Reading" is logged, so the size is refused at the read itself.
    EXPECT_TRUE(Find("Reading '" + huge + "'..."));
    EXPECT_TRUE(Find("Load FWP error: file '" + huge +
                     "' is too large for a firmware package (2147483648 bytes, at most 2147483647)."));
}

TEST_F(Packages, DateTimeAndVersionTexts) {
    // Each of the four bytes, high to low, prints as unsigned decimal, so -1 (0xFFFFFFFF) gives
    // 255 in every place.
    EXPECT_EQ(VersionToString(-1), "255.255.255.255");
    EXPECT_EQ(VersionToString(0x01020304), "1.2.3.4");
    // The top byte comes out as 255, not -1, so the shift must not keep the sign.
    EXPECT_EQ(VersionToString(int32_t(0xFF000001)), "255.0.0.1");
    EXPECT_EQ(FormatFwpDate(Text("20040606")), "2004-06-06");
    // The time field is eight bytes: HHMMSS and two zero bytes. The zeros are dropped from the
    // text.
    EXPECT_EQ(FormatFwpTime(Text(std::string("134500") + '\0' + '\0')), "13:45:00 utc");
    // A four-character time leaves the seconds blank but still prints both colons.
    EXPECT_EQ(FormatFwpTime(Text("1345")), "13:45: utc");
    // A field never written (an empty application slot) is blank, with no zero bytes in it.
    const std::string zeros(8, '\0');
    EXPECT_EQ(FormatFwpDate(Text(zeros)), "");
    EXPECT_EQ(FormatFwpTime(Text(zeros)), "");
    // The combined text joins date and time with a space, so two blank fields leave only that
    // space.
    EXPECT_EQ(FormatFwpLocalDateTime(Text(zeros), Text(zeros)), " ");

    fs::SYSTEMTIME st;
    // A seven-character date is no date: the result is -1 and st is not relied on.
    EXPECT_EQ(FwpDateTimeToDate(Text("2004060"), Text("13450000"), st), -1);
    // A month that is not digits still converts, with a result of 1 and a month of 0. Only the
    // length decides -1.
    ASSERT_EQ(FwpDateTimeToDate(Text("2004AB06"), Text("13450000"), st), 1);
    EXPECT_EQ(st.Year, 2004);
    EXPECT_EQ(st.Month, 0);
    EXPECT_EQ(st.Day, 6);
    // The minute comes from characters 2 and 3 of the time field, "45".
    EXPECT_EQ(st.Minute, 45);

    // TZ is saved so the test can set a fixed zone and restore the caller's setting afterwards.
    const char* tz = std::getenv("TZ");
    std::string saved = tz ? tz : "";
    ::setenv("TZ", "XYZ-2", 1);
    ::tzset();
    // Under the POSIX zone "XYZ-2" local time is UTC plus two hours, so 13:45 UTC becomes 15:45
    // local.
    EXPECT_EQ(FormatFwpLocalDateTime(Text("20040606"), Text(std::string("134500") + '\0' + '\0')),
              "2004-06-06 13:45:00 utc / 15:45:00 (local)");
    // Month 13 cannot convert to local time, so only the UTC part is printed, with the raw digits.
    EXPECT_EQ(FormatFwpLocalDateTime(Text("20041399"), Text(std::string("134500") + '\0' + '\0')),
              "2004-13-99 13:45:00 utc");
    // A year that no 16-bit field holds is no date, not a failure.
    EXPECT_EQ(FwpDateTimeToDate(Text("9e990606"), Text("13450000"), st), -1);
    // Even though the conversion fails, the raw date digits are still printed with the UTC time
    // and no local part.
    EXPECT_EQ(FormatFwpLocalDateTime(Text("9e990606"), Text("13450000")), "9e99-06-06 13:45:00 utc");
    // TZ is unset again when it was absent at the start, and tzset makes the C library re-read the
    // restored value.
    if (tz) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
}  // namespace boottest

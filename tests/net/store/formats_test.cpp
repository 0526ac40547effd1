/*
 * Checks the readers and writers of the store's binary formats: length-prefixed strings, index
 * records, bundles, zlib containers with the "__ZN" magic, and LZMA archives with an x86 filter.
 * Helpers build inputs byte by byte in little-endian order, so a test can spoil a single length,
 * offset or digest and compare the error text and byte position it causes. Fixtures with a JSON
 * manifest, and liblzma called directly, supply a second source of expected results. For bundles,
 * the header is checked first, and the entry readers then work on the checked header and the bytes
 * up to the table's end.
 */
#include "net/store/formats.hpp"

#include "tests/support/source_dir.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace fmts = tovrin_net::store;
using fmts::Bytes;
using tovrin_net::ContainerError;
using tovrin_net::Md5Digest;
using tovrin_net::RecordError;
namespace stdfs = std::filesystem;

namespace {

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

void put_u16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& b, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) {
        b.push_back(static_cast<std::uint8_t>(v >> s));
    }
}

// Overwrites four bytes in place and does not check the range, so at + 4 must not exceed the size
// of the buffer.
void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

Md5Digest digest(std::string_view hex) {
    // The parse result is used without a check, so the text must be a valid digest of 32 hex
    // digits.
    return *tovrin_net::parse_md5_hex(hex);
}

constexpr std::string_view kHex = "0123456789abcdef0123456789abcdef";

stdfs::path fixture_dir() {
    return tovrin_test::source_dir() / "tests/fixtures/formats";
}

Bytes fixture(const std::string& name) {
    std::ifstream in(fixture_dir() / name, std::ios::binary);
    // A missing file marks the test as failed but does not end it; the caller then goes on with an
    // empty buffer.
    EXPECT_TRUE(in.good()) << "missing fixture " << name << " (run tools/make_fixtures.py)";
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

nlohmann::json manifest() {
    auto b = fixture("manifest.json");
    // The parser throws on invalid JSON, and an empty buffer counts as such, so a missing manifest
    // ends the test through the exception.
    return nlohmann::json::parse(b.begin(), b.end());
}

// An index record with free-form fields, for the malformed cases.
Bytes raw_record(std::string_view path, std::uint32_t size, std::string_view md5, std::uint16_t version = 1) {
    // The fields are magic (4 bytes), version (2), path length (2), path, download size (4),
    // digest length (2) and digest text. Both lengths follow the texts that are passed in, so a
    // digest of 31 digits gives a record whose framing is still right.
    Bytes b = bytes_of("IB3N");
    put_u16(b, version);
    put_u16(b, static_cast<std::uint16_t>(path.size()));
    b.insert(b.end(), path.begin(), path.end());
    put_u32(b, size);
    put_u16(b, static_cast<std::uint16_t>(md5.size()));
    b.insert(b.end(), md5.begin(), md5.end());
    return b;
}

// A bundle: header, names, table, data. Entries are (name, md5 text, data).
struct Entry {
    std::string name;
    std::string md5;
    std::string data;
};

// The digest text is copied as it is, with no length field or padding, so it must be 32 characters
// long; any other length would shift the rest of the table. Name offsets count from the start of
// the names and data offsets from the start of the data, not from the start of the bundle.
Bytes make_bundle(const std::vector<Entry>& entries) {
    Bytes names;
    std::vector<std::uint32_t> name_offsets;
    for (const auto& e : entries) {
        name_offsets.push_back(static_cast<std::uint32_t>(names.size()));
        put_u16(names, static_cast<std::uint16_t>(e.name.size()));
        names.insert(names.end(), e.name.begin(), e.name.end());
    }
    const std::uint32_t names_offset = 24;
    const auto table_offset = static_cast<std::uint32_t>(names_offset + names.size());
    // A table entry takes 44 bytes: 4 for the name offset, 32 for the digest text, 4 for the data
    // offset and 4 for the size. One entry named "a" needs 3 bytes of names, so its table starts
    // at 24 + 3 = 27 and its data at 71.
    const auto data_offset = static_cast<std::uint32_t>(table_offset + 44 * entries.size());
    Bytes b = bytes_of("_B3NHB3N");
    put_u32(b, static_cast<std::uint32_t>(entries.size()));
    put_u32(b, names_offset);
    put_u32(b, table_offset);
    put_u32(b, data_offset);
    b.insert(b.end(), names.begin(), names.end());
    // Data is laid out without gaps in the order of the entries, so each offset is the sum of the
    // sizes before it.
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        put_u32(b, name_offsets[i]);
        b.insert(b.end(), entries[i].md5.begin(), entries[i].md5.end());
        put_u32(b, at);
        put_u32(b, static_cast<std::uint32_t>(entries[i].data.size()));
        at += static_cast<std::uint32_t>(entries[i].data.size());
    }
    for (const auto& e : entries) {
        b.insert(b.end(), e.data.begin(), e.data.end());
    }
    return b;
}

fmts::BundleTable table_of(const Bytes& bundle) {
    auto header = fmts::check_bundle_header(bundle, bundle.size());
    // The header is used below even if this expectation fails, so the bundle passed in must have a
    // valid header. Tests spoil table bytes afterwards, in the copy they get back.
    EXPECT_TRUE(header);
    return fmts::BundleTable{
        Bytes(bundle.begin(), bundle.begin() + static_cast<std::ptrdiff_t>(header->table_end())), *header,
        bundle.size()};
}

// Writes the 24 header bytes with any numbers, consistent or not, and nothing behind them. The
// header check gets the bundle's length as a separate argument, so large bundles need not be
// built.
Bytes header_only(std::uint32_t count, std::uint32_t names, std::uint32_t table, std::uint32_t data) {
    Bytes b = bytes_of("_B3NHB3N");
    put_u32(b, count);
    put_u32(b, names);
    put_u32(b, table);
    put_u32(b, data);
    return b;
}

} // namespace

// ------------------------------------------------------------------------------------------ strings

TEST(Utf8ErrorText, NamesTheDecodersComplaint) {
    struct Case {
        std::string input;
        std::string text; // empty: valid
    };
    // A sequence is incomplete when the input ends inside it while it could still be continued. It
    // is invalid when a byte does not fit, and the length then counts the bytes before that one:
    // E2 82 followed by y gives 2 bytes. After E0, ED and F4 the second byte has a narrower range
    // than usual, so in those cases only the lead byte is counted.
    const std::vector<Case> cases = {
        {"plain ascii", ""},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
        {"ab\xC3x", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},     // overlong lead
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // overlong 3-byte
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // surrogate
        {"x\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x9F\x98y", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // above U+10FFFF
        {"\xF5\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ok\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
    };
    for (const auto& c : cases) {
        auto text = fmts::utf8_error_text(c.input);
        // For valid text the function must return no value at all, not an empty message.
        if (c.text.empty()) {
            EXPECT_FALSE(text) << c.input;
        } else {
            ASSERT_TRUE(text) << c.text;
            EXPECT_EQ(*text, c.text);
        }
    }
}

TEST(ReadU16String, ReadsABorrowedViewAndAdvances) {
    // The leading byte makes the string start at 1, so the test notices a reader that counts from
    // the start of the buffer.
    Bytes b = {0xAA};
    put_u16(b, 3);
    b.insert(b.end(), {'a', 'b', 'c', 'z'});
    std::size_t pos = 1;
    auto s = fmts::read_u16_string(b, pos);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "abc");
    // The view points into the buffer itself, behind the stray byte and the two length bytes. It
    // is therefore usable only as long as the buffer lives and is not resized.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(s->data()), b.data() + 3);
    // The new position is 1 + 2 + 3 = 6, just behind the text. One byte, the z, is left there,
    // which is too little for the next length field.
    EXPECT_EQ(pos, 6u);

    // The length field itself is cut short: truncated where it starts.
    pos = 6;
    EXPECT_EQ(fmts::read_u16_string(b, pos).error(), RecordError(RecordError::Truncated{6}));
    // The text is cut short: truncated just after the length field.
    Bytes short_text;
    // The field promises five bytes and one follows. The error names position 2, where the text
    // starts, not the end of the buffer.
    put_u16(short_text, 5);
    short_text.push_back('a');
    pos = 0;
    EXPECT_EQ(fmts::read_u16_string(short_text, pos).error(), RecordError(RecordError::Truncated{2}));
    // Invalid UTF-8: the index counts from the string's own start.
    Bytes bad;
    put_u16(bad, 2);
    bad.insert(bad.end(), {'a', 0xFF});
    pos = 0;
    EXPECT_EQ(fmts::read_u16_string(bad, pos).error().display(),
              "invalid field: invalid utf-8 sequence of 1 bytes from index 1");
}

// ------------------------------------------------------------------------------------- index record

TEST(IndexRecord, EncodesByteForByteAndRoundTrips) {
    // The four bytes of the size all differ, so a wrong byte order cannot go unnoticed: 0x01020304
    // must be stored as 4, 3, 2, 1.
    const fmts::IndexRecord record{"x", 0x01020304, digest(kHex)};
    const Bytes b = fmts::encode_index_record(record);
    // A record takes 46 bytes besides its path: 4 + 2 + 2 before the path, and 4 + 2 + 32 after
    // it. The path "x" makes it 47.
    ASSERT_EQ(b.size(), 47u);
    Bytes expected = {'I', 'B', '3', 'N', 1, 0, 1, 0, 'x', 4, 3, 2, 1, 32, 0};
    expected.insert(expected.end(), kHex.begin(), kHex.end());
    EXPECT_EQ(b, expected);
    EXPECT_EQ(fmts::parse_index_record(b), record);

    // The size uses the full range of 32 bits, so a signed or narrower type on the way would
    // change it.
    const fmts::IndexRecord long_path{"bundles/required/a.nbd", 0xFFFFFFFF, digest(kHex)};
    EXPECT_EQ(fmts::encode_index_record(long_path).size(), 46u + long_path.path.size());
    EXPECT_EQ(fmts::parse_index_record(fmts::encode_index_record(long_path)), long_path);
}

TEST(IndexRecord, FixtureMatchesItsManifest) {
    const Bytes b = fixture("index_record.nbi");
    const auto m = manifest()["index_record.nbi"];
    auto record = fmts::parse_index_record(b);
    ASSERT_TRUE(record) << record.error().display();
    EXPECT_EQ(record->path, m["path"].get<std::string>());
    EXPECT_EQ(record->download_size, m["download_size"].get<std::uint32_t>());
    EXPECT_EQ(tovrin_net::md5_display(record->md5), m["md5"].get<std::string>());
    // Encoding the parsed record must give back the file byte for byte, which shows that parsing
    // lost nothing that the format stores.
    EXPECT_EQ(fmts::encode_index_record(*record), b);
}

TEST(IndexRecord, ReadsUpperCaseDigitsAndIgnoresTrailingBytes) {
    // The digest is compared as a value, so upper-case digits equal the lower-case ones. Encoding
    // this record again would not be certain to give the same bytes.
    Bytes b = raw_record("a/b", 7, "0123456789ABCDEF0123456789ABCDEF");
    b.insert(b.end(), {1, 2, 3});
    auto record = fmts::parse_index_record(b);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->md5, digest(kHex));
    EXPECT_EQ(record->download_size, 7u);
}

TEST(IndexRecord, RejectsMalformedRecordsWithTheirTexts) {
    const Bytes good = raw_record("ab", 9, kHex); // P = 2: size at 10, MD5 length at 14, text at 16
    auto cut = [&](std::size_t n) {
        return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    };
    struct Case {
        std::string what;
        Bytes input;
        std::string text;
    };
    // A truncation error names the start of the field that did not fit, not the place where the
    // bytes ran out: cut at 40, the record holds 24 of the 32 digits and the error says 16. The
    // magic is judged before the version is read, so five bytes with another magic are not
    // reported as truncated.
    const std::vector<Case> cases = {
        {"empty", {}, "truncated at byte 0"},
        {"three bytes", bytes_of("IB3"), "truncated at byte 0"},
        {"magic and one byte", bytes_of("IB3N\x01"), "truncated at byte 4"},
        {"other magic, five bytes", bytes_of("IB3X\x01"), "bad magic or version"},
        {"version 2", raw_record("ab", 9, kHex, 2), "bad magic or version"},
        {"version 0", raw_record("ab", 9, kHex, 0), "bad magic or version"},
        {"no path length", cut(7), "truncated at byte 6"},
        {"path cut short", cut(9), "truncated at byte 8"},
        {"no download size", cut(13), "truncated at byte 10"},
        {"no MD5 length", cut(15), "truncated at byte 14"},
        {"MD5 text cut short", cut(40), "truncated at byte 16"},
        {"empty path segment", raw_record("a//b", 1, kHex),
         "invalid field: path \"a//b\" has an empty, '.' or '..' segment"},
        {"device name", raw_record("nul.dat", 1, kHex),
         "invalid field: path \"nul.dat\" names a Windows device"},
        {"path not UTF-8", raw_record("a\xC3", 1, kHex),
         "invalid field: incomplete utf-8 byte sequence from index 1"},
        {"MD5 not UTF-8", raw_record("a", 1, "\xE2\x82y"),
         "invalid field: invalid utf-8 sequence of 2 bytes from index 0"},
    };
    for (const auto& c : cases) {
        auto r = fmts::parse_index_record(c.input);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), c.text) << c.what;
    }
    // 31 digits: the MD5 parser's own text.
    auto r = fmts::parse_index_record(raw_record("a", 1, kHex.substr(1)));
    ASSERT_FALSE(r);
    // The record's framing is right, since its length field says 31 as well. The failure therefore
    // comes from the digest itself and must be an invalid field, not a truncation.
    ASSERT_TRUE(r.error().is<RecordError::Field>());
    EXPECT_TRUE(r.error().display().starts_with("invalid field: not an MD5 digest (32 hex digits): "))
        << r.error().display();
}

// ------------------------------------------------------------------------------------------- bundle

TEST(BundleHeader, ChecksLengthMagicAndBounds) {
    // One byte less than a header is reported as truncated at 0, before the zero bytes are judged
    // as a magic.
    EXPECT_EQ(fmts::check_bundle_header(Bytes(23, 0), 23).error().display(), "truncated at byte 0");
    Bytes wrong = header_only(0, 0, 0, 0);
    // The magic is eight bytes long. Changing its last byte shows that the second half is compared
    // too.
    wrong[7] = 'X';
    EXPECT_EQ(fmts::check_bundle_header(wrong, 24).error().display(), "bad magic or version");

    // All zero: well-formed, no entries, data end 0.
    const Bytes empty = header_only(0, 0, 0, 0);
    auto header = fmts::check_bundle_header(empty, 24);
    ASSERT_TRUE(header);
    // Zero entries and zero offsets equal a default header, which makes an empty bundle valid,
    // with both the table and the data ending at 0.
    EXPECT_EQ(*header, fmts::BundleHeader{});
    EXPECT_EQ(fmts::bundle_data_end(*header, empty), 0u);

    // Two entries from 24 need 112 bytes.
    const Bytes two = header_only(2, 0, 24, 0);
    EXPECT_EQ(fmts::check_bundle_header(two, 111).error().display(),
              "invalid field: file table ends at 112, bundle is 111 bytes");
    EXPECT_TRUE(fmts::check_bundle_header(two, 112));
    // The names and data offsets must lie within the length too; the text still names the table end.
    EXPECT_EQ(fmts::check_bundle_header(header_only(0, 0, 24, 200), 199).error().display(),
              "invalid field: file table ends at 24, bundle is 199 bytes");
    // This time the names offset is the number that is out of range: 500 in a bundle of 499 bytes,
    // although the table end of 24 would fit.
    EXPECT_EQ(fmts::check_bundle_header(header_only(0, 500, 24, 0), 499).error().display(),
              "invalid field: file table ends at 24, bundle is 499 bytes");
    // The table end is computed in 64 bits.
    EXPECT_EQ(fmts::check_bundle_header(header_only(0xFFFFFFFF, 0, 0xFFFFFFFF, 0), 1000).error().display(),
              "invalid field: file table ends at 193273528275, bundle is 1000 bytes");
}

TEST(BundleEntries, FixtureMatchesItsManifest) {
    const Bytes b = fixture("bundle.nbd");
    const auto m = manifest()["bundle.nbd"];
    ASSERT_EQ(b.size(), m["length"].get<std::size_t>());
    const auto table = table_of(b);
    auto entries = fmts::bundle_entries(table);
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_EQ(entries->size(), m["entries"].size());
    // Order is part of the contract: entry i of the table must be entry i of the manifest.
    for (std::size_t i = 0; i < entries->size(); ++i) {
        EXPECT_EQ((*entries)[i].name, m["entries"][i]["name"].get<std::string>());
        EXPECT_EQ(tovrin_net::md5_display((*entries)[i].md5), m["entries"][i]["md5"].get<std::string>());
    }
    EXPECT_EQ(fmts::bundle_data_end(table.header, table.bytes), m["data_end"].get<std::uint64_t>());
}

TEST(BundleEntries, RejectsBadEntries) {
    // This digest is 32 times the letter A, which is valid hex. The first entry thus also shows
    // that upper case is accepted in the table.
    const std::string upper(kHex.size(), 'A');
    // A non-hex digit in the second entry's MD5.
    std::string bad_md5(kHex);
    bad_md5[5] = 'g';
    auto table = table_of(make_bundle({{"a", upper, "1"}, {"b", bad_md5, "2"}}));
    // Entries are read one at a time, so the first is still readable although the second is bad.
    // Reading the whole list fails and gives no partial result.
    EXPECT_TRUE(fmts::next_bundle_entry(table, 0));
    EXPECT_EQ(fmts::next_bundle_entry(table, 1).error().display(), "invalid field: entry MD5");
    EXPECT_EQ(fmts::bundle_entries(table).error().display(), "invalid field: entry MD5");

    // A name whose length field lies past the table end.
    auto far = table_of(make_bundle({{"a", std::string(kHex), "1"}}));
    // The first field of a table entry is its name offset. The offset counts from the start of the
    // names, so the length field is looked for at 24 + 1000 = 1024, and this is the position in
    // the error.
    set_u32(far.bytes, far.header.table_offset, 1000);
    EXPECT_EQ(fmts::next_bundle_entry(far, 0).error().display(),
              "truncated at byte " + std::to_string(far.header.names_offset + 1000));

    // A name that is not UTF-8.
    auto not_utf8 = table_of(make_bundle({{"a\xFF", std::string(kHex), "1"}}));
    EXPECT_EQ(fmts::next_bundle_entry(not_utf8, 0).error().display(),
              "invalid field: invalid utf-8 sequence of 1 bytes from index 1");

    // A buffer that stops inside the table: at the entry's start, then inside its MD5.
    auto cut = table_of(make_bundle({{"a", std::string(kHex), "1"}}));
    const std::size_t pos = cut.header.table_offset;
    // Only the bytes shrink here; the header in the table still promises a whole entry. With 3
    // bytes left, the 4-byte name offset does not fit, and with 35 the offset fits but only 31 of
    // the 32 digits do, hence pos and then pos + 4.
    cut.bytes.resize(pos + 3);
    EXPECT_EQ(fmts::next_bundle_entry(cut, 0).error(), RecordError(RecordError::Truncated{pos}));
    cut.bytes.resize(pos + 35);
    EXPECT_EQ(fmts::next_bundle_entry(cut, 0).error(), RecordError(RecordError::Truncated{pos + 4}));
}

TEST(BundleDataEnd, IsTheLargestExtentAndNoticesABundleCutShort) {
    // The entries end at 0 + 5 and 5 + 3 within the data area. The larger end, 8, plus the area's
    // offset is the length of the bundle, as nothing follows the data.
    Bytes b = make_bundle({{"a", std::string(kHex), "12345"}, {"b", std::string(kHex), "678"}});
    const auto table = table_of(b);
    EXPECT_EQ(fmts::bundle_data_end(table.header, table.bytes), b.size());

    // Cut inside the data area: the header still checks, the data end lies past the file.
    Bytes shorter(b.begin(), b.end() - 2);
    auto header = fmts::check_bundle_header(shorter, shorter.size());
    ASSERT_TRUE(header);
    // The header check covers the header and the table only, so it cannot tell that data is
    // missing. Comparing the data end with the file's length is what reveals it.
    EXPECT_GT(*fmts::bundle_data_end(*header, table.bytes), shorter.size());

    // Table bytes that stop inside an entry's offset, then inside its size.
    const std::size_t p = table.header.table_offset + 44 + 36;
    EXPECT_EQ(fmts::bundle_data_end(table.header, fmts::ByteView(table.bytes).first(p + 3)).error(),
              RecordError(RecordError::Truncated{p}));
    EXPECT_EQ(fmts::bundle_data_end(table.header, fmts::ByteView(table.bytes).first(p + 7)).error(),
              RecordError(RecordError::Truncated{p + 4}));

    // Offsets and sizes add up in 64 bits.
    Bytes big = make_bundle({{"a", std::string(kHex), ""}});
    // The one name takes 2 + 1 = 3 bytes, so the table starts at 27 and the entry's data offset
    // lies 36 bytes further, at 63.
    const std::size_t at = 24 + 3 + 36;
    set_u32(big, at, 0xFFFFFFFF);
    set_u32(big, at + 4, 0xFFFFFFFF);
    const auto big_table = table_of(big);
    // In 32 bits the sum of the two largest values would wrap round to a small number, and the
    // bundle would look complete.
    EXPECT_EQ(fmts::bundle_data_end(big_table.header, big_table.bytes),
              std::uint64_t{big_table.header.data_offset} + 0xFFFFFFFFull * 2);
}

TEST(ReadBundleTable, ReadsTheHeadOnlyAndTreatsEveryFailureAsAbsent) {
    tovrin_test::TempDir dir;
    auto write = [&](const std::string& name, const Bytes& b) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the path is returned and the file is read.
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return dir / name;
    };
    const Bytes fixture_bundle = fixture("bundle.nbd");
    auto table = fmts::read_bundle_table(write("good", fixture_bundle));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->file_len, fixture_bundle.size());
    EXPECT_EQ(table->bytes.size(), table->header.table_end());
    // The data area must not be loaded: what is held ends with the table, while file_len still
    // gives the full length for comparison with the data end.
    EXPECT_LT(table->bytes.size(), fixture_bundle.size());
    EXPECT_TRUE(std::equal(table->bytes.begin(), table->bytes.end(), fixture_bundle.begin()));
    EXPECT_EQ(fmts::bundle_entries(*table)->size(), 3u);

    // A header with no table beyond it reads exactly 24 bytes.
    auto bare = fmts::read_bundle_table(write("bare", header_only(0, 0, 0, 0)));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->bytes.size(), 24u);

    Bytes wrong_magic = fixture_bundle;
    wrong_magic[0] = 'x';
    Bytes table_past_end = header_only(2, 0, 24, 0);
    // The header asks for a table that ends at 112, and the file is made one byte shorter, so the
    // file's real length has to be used in the check.
    table_past_end.resize(111);
    EXPECT_FALSE(fmts::read_bundle_table(write("short", Bytes(23, '_'))));
    EXPECT_FALSE(fmts::read_bundle_table(write("magic", wrong_magic)));
    EXPECT_FALSE(fmts::read_bundle_table(write("past", table_past_end)));
    EXPECT_FALSE(fmts::read_bundle_table(dir / "missing"));
    stdfs::create_directory(dir / "folder");
    EXPECT_FALSE(fmts::read_bundle_table(dir / "folder"));
}

// ----------------------------------------------------------------------------------------- "__ZN"

namespace {

// The declared size is free to disagree with the stream, which pack_container does not offer.
Bytes zn(std::uint32_t declared, const Bytes& stream) {
    Bytes b = {0x5F, 0x5F, 0x5A, 0x4E};
    put_u32(b, declared);
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

Bytes zlib_stream(const Bytes& data) {
    Bytes packed = fmts::pack_container(data);
    // Drops the eight bytes of the head, four of magic and four of size, so that the bare stream
    // can be put behind another head.
    return Bytes(packed.begin() + 8, packed.end());
}

} // namespace

TEST(UnpackContainer, UnpacksTheFixtureAndOurOwnPacking) {
    const Bytes nz = fixture("bundle.nbd.nz");
    auto out = fmts::unpack_container(nz);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, fixture("bundle.nbd"));

    const Bytes data = bytes_of("a table of contents\nline|f|" + std::string(kHex) + "\n");
    EXPECT_EQ(fmts::unpack_container(fmts::pack_container(data)), data);
    EXPECT_EQ(fmts::unpack_container(fmts::pack_container({})), Bytes{});
    // Bytes after the end of the zlib stream are not read.
    Bytes trailing = fmts::pack_container(data);
    // The zlib stream marks its own end, so the three extra bytes are not an error and do not
    // reach the output.
    trailing.insert(trailing.end(), {1, 2, 3});
    EXPECT_EQ(fmts::unpack_container(trailing), data);
}

TEST(UnpackContainer, RejectsMalformedContainersWithTheirTexts) {
    const Bytes data(1000, 'z');
    const Bytes stream = zlib_stream(data);
    Bytes truncated = zn(1000, stream);
    // The last four bytes of a zlib stream are its checksum. Removing six also takes two bytes of
    // the compressed data, so the stream cannot reach its end.
    truncated.resize(truncated.size() - 6);
    Bytes bad_check = zn(1000, stream);
    // The content still unpacks to the right bytes and the right length. Only the comparison with
    // the stored checksum can fail.
    bad_check.back() ^= 0xFF;
    struct Case {
        std::string what;
        Bytes input;
        std::string text;
    };
    // The text for "one byte more" gives declared plus one, which here happens to be the real size
    // as well. For "fewer" the stream really ends at 1000.
    const std::vector<Case> cases = {
        {"three bytes", {0x5F, 0x5F, 0x5A}, "3-byte input is shorter than the container header"},
        {"other magic", {0, 1, 2, 3, 0, 0, 0, 0}, "bad magic [00, 01, 02, 03], expected [5f, 5f, 5a, 4e]"},
        {"nz2 magic",
         {0x5F, 0x32, 0x5A, 0x4E, 0, 0, 0, 0},
         "bad magic [5f, 32, 5a, 4e], expected [5f, 5f, 5a, 4e]"},
        {"seven bytes",
         {0x5F, 0x5F, 0x5A, 0x4E, 0, 0, 0},
         "7-byte input is shorter than the container header"},
        {"over the cap", zn(268435457, stream), "declared size 268435457 exceeds the 268435456-byte cap"},
        {"one byte more", zn(999, stream), "unpacked 1000 bytes, header declared 999"},
        {"fewer", zn(1001, stream), "unpacked 1000 bytes, header declared 1001"},
        {"not zlib", zn(4, bytes_of("abcdefgh")), "corrupt stream: incorrect header check"},
        {"checksum", bad_check, "corrupt stream: incorrect data check"},
        {"stream cut short", truncated, "corrupt stream: unexpected end of zlib stream"},
        {"no stream at all", zn(0, {}), "corrupt stream: unexpected end of zlib stream"},
    };
    for (const auto& c : cases) {
        auto r = fmts::unpack_container(c.input);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), c.text) << c.what;
    }
    // The cap itself is accepted: the stream decides (here, much shorter than declared).
    EXPECT_EQ(fmts::unpack_container(zn(268435456, stream)).error(),
              ContainerError(ContainerError::SizeMismatch{1000, 268435456}));
}

TEST(UnpackContainer, StopsOneByteAfterTheDeclaredSize) {
    // A stream that would unpack to 64 MiB declares 10 bytes: the output stops at 11.
    const Bytes big(64 << 20, 0);
    auto r = fmts::unpack_container(zn(10, zlib_stream(big)));
    EXPECT_EQ(r.error(), ContainerError(ContainerError::SizeMismatch{11, 10}));
}

// ----------------------------------------------------------------------------------------- ".nz2"

namespace {

// liblzma as an independent reference for raw LZMA1 and the x86 filter.
Bytes lzma_raw_encode(const Bytes& data, bool x86, bool end_marker, std::uint32_t dict = 1 << 20) {
    lzma_options_lzma lz{};
    // Preset 6 sets lc 3, lp 0 and pb 2. The default properties byte of nz2_of says the same: (2 *
    // 5 + 0) * 9 + 3 = 93 = 0x5D. If one changes, the other has to follow.
    lzma_lzma_preset(&lz, 6);
    lz.dict_size = dict;
    // The flag decides whether the encoder writes an end marker. Without one, a decoder has to
    // know the output size to find the end of the data.
    lz.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    std::vector<lzma_filter> filters;
    if (x86) {
        // The order in the chain is the order of encoding: the x86 filter changes the data first,
        // and LZMA packs the result. The null options mean a start offset of zero.
        filters.push_back({LZMA_FILTER_X86, nullptr});
    }
    filters.push_back({LZMA_FILTER_LZMA1EXT, &lz});
    // liblzma finds the end of a filter chain by this entry, not by a count, so it must stay last.
    filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
    // If this bound were too small, the encoder would return an error instead of writing past the
    // end, and the expectation below would fail.
    Bytes out(lzma_stream_buffer_bound(data.size()));
    std::size_t pos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters.data(), nullptr, data.data(), data.size(), out.data(), &pos,
                                     out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

Bytes lzma_raw_decode(const Bytes& stream, std::size_t size) {
    // The chain holds LZMA alone. If the stream was made with the x86 filter, the result is
    // therefore the filtered form of the data, which is what the filter tests compare with.
    lzma_options_lzma lz{};
    lzma_lzma_preset(&lz, 6);
    lz.dict_size = 1 << 20;
    lz.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // The size has a low and a high half. The high half stays zero from the initializer, so sizes
    // must fit in 32 bits.
    lz.ext_size_low = static_cast<std::uint32_t>(size);
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(size);
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
    EXPECT_EQ(lzma_raw_buffer_decode(filters, nullptr, stream.data(), &in_pos, stream.size(), out.data(),
                                     &out_pos, out.size()),
              LZMA_OK);
    return out;
}

Bytes nz2_of(const Bytes& stream, std::uint32_t declared, std::uint8_t props = 0x5D,
             std::uint32_t dict = 1 << 20) {
    // The head takes 13 bytes: four of magic, one of properties, four of dictionary size and four
    // of output size. The defaults suit streams made by lzma_raw_encode.
    Bytes b = {0x5F, 0x32, 0x5A, 0x4E, props};
    put_u32(b, dict);
    put_u32(b, declared);
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

// Machine-code-like bytes: calls and jumps with small positive and negative targets among other bytes.
Bytes x86_like(std::size_t size, unsigned seed) {
    // The seed makes the bytes repeatable, and each test passes another one.
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        const unsigned roll = rng() % 100;
        if (roll < 10) {
            out.push_back(roll < 5 ? 0xE8 : 0xE9);
            // Targets run from -4096 to 4095, so the highest byte of the stored number is 00 or
            // FF. The x86 filter converts only calls with such a highest byte: -1 is stored as FF
            // FF FF FF, and 16 as 10 00 00 00.
            const auto target = static_cast<std::uint32_t>(static_cast<std::int32_t>(rng() % 8192) - 4096);
            put_u32(out, target);
        } else if (roll < 15) {
            // Single 00 and FF bytes also land behind random bytes that happen to be E8 or E9,
            // which makes near misses for the filter more frequent.
            out.push_back(roll % 2 ? 0x00 : 0xFF);
        } else {
            out.push_back(static_cast<std::uint8_t>(rng()));
        }
    }
    // A call adds five bytes at once and can overshoot the size by up to four, so the end is cut.
    out.resize(size);
    return out;
}

Bytes self_image(std::size_t max) {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    Bytes out(max);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(max));
    // On Linux this path is the running program's own file. If it cannot be opened, the count is
    // zero and the buffer comes back empty, which the size check in the filter test notices.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

} // namespace

TEST(DecodeNz2, DecodesTheFixtureMadeByAnotherEncoder) {
    auto out = fmts::decode_nz2(fixture("client.nz2"));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, fixture("client.bin"));
}

TEST(DecodeNz2, RoundTripsOurArchivesWithAndWithoutEndMarker) {
    const Bytes data = x86_like(100000, 1);
    for (const bool marker : {true, false}) {
        // Each triple keeps lc + lp at 4 or below, the limit that the decoder enforces.
        for (const auto& [lc, lp, pb] :
             {std::tuple{3u, 0u, 2u}, std::tuple{0u, 2u, 0u}, std::tuple{4u, 0u, 4u}}) {
            fmts::Nz2Options options;
            options.lc = lc;
            options.lp = lp;
            options.pb = pb;
            options.end_marker = marker;
            auto packed = fmts::encode_nz2(data, options);
            ASSERT_TRUE(packed);
            // Byte 4, behind the magic, packs the three properties into one number. The triples
            // give 93, 18 and 184.
            EXPECT_EQ((*packed)[4], (pb * 5 + lp) * 9 + lc);
            EXPECT_EQ(fmts::decode_nz2(*packed), data) << marker << lc << lp << pb;
        }
    }
    // Empty and tiny outputs.
    EXPECT_EQ(fmts::decode_nz2(*fmts::encode_nz2(Bytes{})), Bytes{});
    // Three bytes are too short to hold a call with its four-byte target, so the filter has
    // nothing to convert here.
    EXPECT_EQ(fmts::decode_nz2(*fmts::encode_nz2(bytes_of("abc"))), bytes_of("abc"));
}

TEST(DecodeNz2, DictionarySizeIsRaisedAndCapped) {
    const Bytes data = x86_like(20000, 2);
    const auto size = static_cast<std::uint32_t>(data.size());
    // Made with the smallest dictionary: a header value below it is raised to it.
    const Bytes small = lzma_raw_encode(data, true, false, 4096);
    for (std::uint32_t dict : {0u, 1u, 4095u, 4096u, 0xFFFFFFFFu}) {
        EXPECT_EQ(fmts::decode_nz2(nz2_of(small, size, 0x5D, dict)), data) << dict;
    }
    // An absurd dictionary is cut to what the output can use, and still decodes.
    const Bytes large = lzma_raw_encode(data, true, false, 1 << 16);
    for (std::uint32_t dict : {1u << 16, 0xFFFFFFFFu}) {
        EXPECT_EQ(fmts::decode_nz2(nz2_of(large, size, 0x5D, dict)), data) << dict;
    }
}

TEST(DecodeNz2, RejectsMalformedArchivesWithTheirTexts) {
    const Bytes data = x86_like(50000, 3);
    const Bytes stream = lzma_raw_encode(data, true, false);
    const auto size = static_cast<std::uint32_t>(data.size());
    // The bare 13-byte head, from which the table takes twelve bytes to get an input one byte too
    // short.
    const Bytes header = nz2_of({}, 0);
    Bytes corrupt = stream;
    // The first 100 bytes stay intact, so decoding starts normally and meets the damage later on.
    for (std::size_t i = 100; i < corrupt.size(); i += 97) {
        corrupt[i] ^= 0x5A;
    }
    Bytes cut(stream.begin(), stream.end() - 100);
    struct Case {
        std::string what;
        Bytes input;
        std::string starts;
    };
    // The highest valid properties byte is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first that is
    // refused. The value 5 + 2 * 9 = 23 is in range but splits into lc 5 and lp 2, whose sum of 7
    // is above 4. The size that is ten bytes too large meets an end marker before the output is
    // full.
    const std::vector<Case> cases = {
        {"three bytes", {0x5F, 0x32, 0x5A}, "3-byte input is shorter than the container header"},
        {"other magic",
         {0x5F, 0x5F, 0x5A, 0x4E, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "bad magic [5f, 5f, 5a, 4e], expected [5f, 32, 5a, 4e]"},
        {"twelve bytes", Bytes(header.begin(), header.begin() + 12),
         "12-byte input is shorter than the container header"},
        {"over the cap", nz2_of(stream, 268435457), "declared size 268435457 exceeds the 268435456-byte cap"},
        {"properties 225", nz2_of(stream, size, 225), "corrupt stream: lzma error: "},
        {"properties 255", nz2_of(stream, size, 255), "corrupt stream: lzma error: "},
        {"lc + lp above 4", nz2_of(stream, size, 5 + 2 * 9),
         "corrupt stream: lzma error: unsupported properties lc=5 lp=2 pb=0 (lc + lp above 4)"},
        {"corrupt stream", nz2_of(corrupt, size), "corrupt stream: lzma error: "},
        {"stream cut short", nz2_of(cut, size), "corrupt stream: lzma error: "},
        {"declared more than the stream holds", nz2_of(lzma_raw_encode(data, true, true), size + 10),
         "corrupt stream: lzma error: "},
        {"no stream", nz2_of({}, 10), "corrupt stream: lzma error: "},
    };
    for (const auto& c : cases) {
        auto r = fmts::decode_nz2(c.input);
        ASSERT_FALSE(r) << c.what;
        // Only the start is compared, because the rest of some texts depends on where and how
        // decoding fails.
        EXPECT_TRUE(r.error().display().starts_with(c.starts)) << c.what << ": " << r.error().display();
    }
}

TEST(DecodeNz2, StopsAtTheDeclaredSize) {
    // Without an end marker the declared size is where decoding ends; the rest of the stream is not read.
    const Bytes data = x86_like(30000, 4);
    const Bytes stream = lzma_raw_encode(data, false, false);
    auto out = fmts::decode_nz2(nz2_of(stream, 1000));
    ASSERT_TRUE(out) << out.error().display();
    Bytes expected(data.begin(), data.begin() + 1000);
    // The stream was made without the x86 filter, but the decoder applies the filter to whatever
    // it has unpacked. The expected bytes must go through it too, after the cut to 1000, since the
    // filter leaves the last bytes of its input alone and so depends on the length.
    fmts::x86_decode(expected);
    EXPECT_EQ(*out, expected);
}

TEST(DecodeNz2, FilterSparesShortOutputsAndTheLastFourBytes) {
    // Archives made without the x86 filter show what the decoder's filter pass does to the raw output.
    const Bytes four = {0xE8, 0x10, 0x00, 0x00};
    EXPECT_EQ(fmts::decode_nz2(nz2_of(lzma_raw_encode(four, false, false), 4)), four);

    // The opcode stands at index 4 of 8. Its target would need the bytes 5 to 8, and index 8 is
    // already past the end.
    const Bytes late = {0x90, 0x90, 0x90, 0x90, 0xE8, 0x10, 0x00, 0x00};
    EXPECT_EQ(fmts::decode_nz2(nz2_of(lzma_raw_encode(late, false, false), 8)), late);

    // One position earlier the call is converted: 0x10 - (3 + 5) = 8.
    const Bytes early = {0x90, 0x90, 0x90, 0xE8, 0x10, 0x00, 0x00, 0x00};
    const Bytes converted = {0x90, 0x90, 0x90, 0xE8, 0x08, 0x00, 0x00, 0x00};
    EXPECT_EQ(fmts::decode_nz2(nz2_of(lzma_raw_encode(early, false, false), 8)), converted);
}

TEST(X86Filter, MatchesLiblzmasFilterInBothDirections) {
    // A few hundred KiB of this test program's own machine code and of synthetic call-dense bytes.
    for (const Bytes& data : {self_image(384 * 1024), x86_like(300 * 1024, 5)}) {
        // Makes sure that reading the program's own file worked; an empty buffer would pass the
        // comparisons without testing them.
        ASSERT_GT(data.size(), 100000u);
        // liblzma's encoding direction, read back through LZMA alone.
        const Bytes liblzma_encoded = lzma_raw_decode(lzma_raw_encode(data, true, true), data.size());
        Bytes ours = data;
        fmts::x86_encode(ours);
        EXPECT_EQ(ours, liblzma_encoded);
        EXPECT_NE(ours, data); // the data does hold convertible calls
        // The way back starts from liblzma's bytes and not from our own, so that an error made
        // alike in both of our directions cannot cancel out.
        Bytes back = liblzma_encoded;
        fmts::x86_decode(back);
        EXPECT_EQ(back, data);
        // And end to end: liblzma's filter chain in, our decoder out.
        EXPECT_EQ(fmts::decode_nz2(
                      nz2_of(lzma_raw_encode(data, true, false), static_cast<std::uint32_t>(data.size()))),
                  data);
    }
}

TEST(X86Filter, DecoderFiltersLongOutputsPieceByPieceLikeOneCall) {
    // Several MiB, so the output arrives in pieces of 1 MiB. Before every MiB boundary m sits a call at
    // m - 5 that is not converted, and right after it one at m - 4 that is: how the second converts depends
    // on the filter remembering the first across the boundary.
    Bytes data = x86_like((3 << 20) + 3, 6);
    for (std::size_t m = 1 << 20; m < data.size(); m += 1 << 20) {
        // Nineteen bytes that are neither E8 nor E9 precede each pattern, so no random call just
        // before it can influence how the filter treats it.
        std::fill(data.begin() + static_cast<std::ptrdiff_t>(m - 24),
                  data.begin() + static_cast<std::ptrdiff_t>(m - 5), 0x12);
        // The first E8 would have the target E8 10 00 10, whose last byte is neither 00 nor FF, so
        // it is not converted. The second has 10 00 10 00 and qualifies. Its last target byte lies
        // at m, already in the next piece, so the filter has to hold the call back until that
        // piece arrives.
        const std::uint8_t pattern[] = {0xE8, 0xE8, 0x10, 0x00, 0x10, 0x00};
        std::copy(std::begin(pattern), std::end(pattern), data.begin() + static_cast<std::ptrdiff_t>(m - 5));
    }
    const auto size = static_cast<std::uint32_t>(data.size());
    EXPECT_EQ(fmts::decode_nz2(nz2_of(lzma_raw_encode(data, true, false), size)), data);
    // And against a single pass of our own filter over LZMA-only output.
    const Bytes raw_stream = lzma_raw_encode(data, false, false);
    Bytes single = data;
    fmts::x86_decode(single);
    EXPECT_EQ(fmts::decode_nz2(nz2_of(raw_stream, size)), single);
}

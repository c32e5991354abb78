// Tests of unsafe_pickle_content, the walk over pickle bytes made before a model or corpus file
// is unpickled. A plain program: it prints every failing case and returns non-zero.

#include "python/PickleScan.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

struct Case {
    const char* name;
    std::string_view pickle;
    std::string_view refusal;  // empty: the bytes pass to the unpickler
};

// What CPython 3.11 writes for plain data: each literal is pickle.dumps(obj, protocol=p), escaped
// byte for byte, of
//   model = {"k": 1.2, "b": 0.75, "dl": [3, 0, 7], "avgdl": 10 / 3, "doc_n": 3,
//            "freq": [{"a": 2, "b": 1}, {}, {"b": 1}], "df": {"a": 1, "b": 2},
//            "idf": {"a": 0.5, "b": -0.25}, "ints": [2**70, -2**70, -1, 255, 65535, 2**31],
//            "floats": [float("nan"), float("inf"), -0.0]}
//   corpus = {"corpus": ["first document", "", "\u00e9 \u65e5\u672c", "tab\tand\nnewline \\ back",
//                        "y" * 260]}
//   tuples = {"pairs": (("a", 1), ("b", 2.5)), "sizes": [(), (1,), (1, 2, 3, 4)],
//             "flags": (True, False, None)}
//   raw = b"raw"
//   bytes = {"corpus": [raw, b"", b"z" * 260, raw]}
//   sets = {"s": {1, 2}, "f": frozenset({3}), "e": set()}
//   bytearray = {"corpus": [bytearray(b"ab")]}
// All pass. The keys "a" and "b" are one str object each, and raw one bytes object, so pickle
// fetches them from the memo. bytes are plain data from protocol 3 on (before, pickle writes them
// as a call of _codecs.encode), sets from 4 on and bytearray from 5 on.
constexpr Case cpython_pickles[] = {
    {"model protocol 0",
     "(dp0\nVk\np1\nF1.2\nsVb\np2\nF0.75\nsVdl\np3\n(lp4\nI3\naI0\naI7\nasVavgdl\np5\nF3.3"
     "333333333333335\nsVdoc_n\np6\nI3\nsVfreq\np7\n(lp8\n(dp9\nVa\np10\nI2\nsg2\nI1\nsa(d"
     "p11\na(dp12\ng2\nI1\nsasVdf\np13\n(dp14\ng10\nI1\nsg2\nI2\nssVidf\np15\n(dp16\ng10\n"
     "F0.5\nsg2\nF-0.25\nssVints\np17\n(lp18\nL1180591620717411303424L\naL-118059162071741"
     "1303424L\naI-1\naI255\naI65535\naL2147483648L\nasVfloats\np19\n(lp20\nFnan\naFinf\na"
     "F-0.0\nas."sv, ""},
    {"model protocol 1",
     "}q\x00(X\x01\x00\x00\x00kq\x01G?\xf3""333333X\x01\x00\x00\x00""bq\x02G?\xe8\x00\x00"
     "\x00\x00\x00\x00X\x02\x00\x00\x00""dlq\x03]q\x04(K\x03K\x00K\x07""eX\x05\x00\x00\x00"
     "avgdlq\x05G@\n\xaa\xaa\xaa\xaa\xaa\xabX\x05\x00\x00\x00""doc_nq\x06K\x03X\x04\x00"
     "\x00\x00""freqq\x07]q\x08(}q\t(X\x01\x00\x00\x00""aq\nK\x02h\x02K\x01u}q\x0b}q\x0ch"
     "\x02K\x01seX\x02\x00\x00\x00""dfq\x0d}q\x0e(h\nK\x01h\x02K\x02uX\x03\x00\x00\x00idfq"
     "\x0f}q\x10(h\nG?\xe0\x00\x00\x00\x00\x00\x00h\x02G\xbf\xd0\x00\x00\x00\x00\x00\x00uX"
     "\x04\x00\x00\x00intsq\x11]q\x12(L1180591620717411303424L\nL-1180591620717411303424L"
     "\nJ\xff\xff\xff\xffK\xffM\xff\xffL2147483648L\neX\x06\x00\x00\x00""floatsq\x13]q\x14"
     "(G\x7f\xf8\x00\x00\x00\x00\x00\x00G\x7f\xf0\x00\x00\x00\x00\x00\x00G\x80\x00\x00\x00"
     "\x00\x00\x00\x00""eu."sv, ""},
    {"model protocol 2",
     "\x80\x02}q\x00(X\x01\x00\x00\x00kq\x01G?\xf3""333333X\x01\x00\x00\x00""bq\x02G?\xe8"
     "\x00\x00\x00\x00\x00\x00X\x02\x00\x00\x00""dlq\x03]q\x04(K\x03K\x00K\x07""eX\x05\x00"
     "\x00\x00""avgdlq\x05G@\n\xaa\xaa\xaa\xaa\xaa\xabX\x05\x00\x00\x00""doc_nq\x06K\x03X"
     "\x04\x00\x00\x00""freqq\x07]q\x08(}q\t(X\x01\x00\x00\x00""aq\nK\x02h\x02K\x01u}q\x0b"
     "}q\x0ch\x02K\x01seX\x02\x00\x00\x00""dfq\x0d}q\x0e(h\nK\x01h\x02K\x02uX\x03\x00\x00"
     "\x00idfq\x0f}q\x10(h\nG?\xe0\x00\x00\x00\x00\x00\x00h\x02G\xbf\xd0\x00\x00\x00\x00"
     "\x00\x00uX\x04\x00\x00\x00intsq\x11]q\x12(\x8a\t\x00\x00\x00\x00\x00\x00\x00\x00@"
     "\x8a\t\x00\x00\x00\x00\x00\x00\x00\x00\xc0J\xff\xff\xff\xffK\xffM\xff\xff\x8a\x05"
     "\x00\x00\x00\x80\x00""eX\x06\x00\x00\x00""floatsq\x13]q\x14(G\x7f\xf8\x00\x00\x00"
     "\x00\x00\x00G\x7f\xf0\x00\x00\x00\x00\x00\x00G\x80\x00\x00\x00\x00\x00\x00\x00""eu."sv, ""},
    {"model protocol 3",
     "\x80\x03}q\x00(X\x01\x00\x00\x00kq\x01G?\xf3""333333X\x01\x00\x00\x00""bq\x02G?\xe8"
     "\x00\x00\x00\x00\x00\x00X\x02\x00\x00\x00""dlq\x03]q\x04(K\x03K\x00K\x07""eX\x05\x00"
     "\x00\x00""avgdlq\x05G@\n\xaa\xaa\xaa\xaa\xaa\xabX\x05\x00\x00\x00""doc_nq\x06K\x03X"
     "\x04\x00\x00\x00""freqq\x07]q\x08(}q\t(X\x01\x00\x00\x00""aq\nK\x02h\x02K\x01u}q\x0b"
     "}q\x0ch\x02K\x01seX\x02\x00\x00\x00""dfq\x0d}q\x0e(h\nK\x01h\x02K\x02uX\x03\x00\x00"
     "\x00idfq\x0f}q\x10(h\nG?\xe0\x00\x00\x00\x00\x00\x00h\x02G\xbf\xd0\x00\x00\x00\x00"
     "\x00\x00uX\x04\x00\x00\x00intsq\x11]q\x12(\x8a\t\x00\x00\x00\x00\x00\x00\x00\x00@"
     "\x8a\t\x00\x00\x00\x00\x00\x00\x00\x00\xc0J\xff\xff\xff\xffK\xffM\xff\xff\x8a\x05"
     "\x00\x00\x00\x80\x00""eX\x06\x00\x00\x00""floatsq\x13]q\x14(G\x7f\xf8\x00\x00\x00"
     "\x00\x00\x00G\x7f\xf0\x00\x00\x00\x00\x00\x00G\x80\x00\x00\x00\x00\x00\x00\x00""eu."sv, ""},
    {"model protocol 4",
     "\x80\x04\x95\xf6\x00\x00\x00\x00\x00\x00\x00}\x94(\x8c\x01k\x94G?\xf3""333333\x8c"
     "\x01""b\x94G?\xe8\x00\x00\x00\x00\x00\x00\x8c\x02""dl\x94]\x94(K\x03K\x00K\x07""e"
     "\x8c\x05""avgdl\x94G@\n\xaa\xaa\xaa\xaa\xaa\xab\x8c\x05""doc_n\x94K\x03\x8c\x04""fre"
     "q\x94]\x94(}\x94(\x8c\x01""a\x94K\x02h\x02K\x01u}\x94}\x94h\x02K\x01se\x8c\x02""df"
     "\x94}\x94(h\nK\x01h\x02K\x02u\x8c\x03idf\x94}\x94(h\nG?\xe0\x00\x00\x00\x00\x00\x00h"
     "\x02G\xbf\xd0\x00\x00\x00\x00\x00\x00u\x8c\x04ints\x94]\x94(\x8a\t\x00\x00\x00\x00"
     "\x00\x00\x00\x00@\x8a\t\x00\x00\x00\x00\x00\x00\x00\x00\xc0J\xff\xff\xff\xffK\xffM"
     "\xff\xff\x8a\x05\x00\x00\x00\x80\x00""e\x8c\x06""floats\x94]\x94(G\x7f\xf8\x00\x00"
     "\x00\x00\x00\x00G\x7f\xf0\x00\x00\x00\x00\x00\x00G\x80\x00\x00\x00\x00\x00\x00\x00"
     "eu."sv, ""},
    {"model protocol 5",
     "\x80\x05\x95\xf6\x00\x00\x00\x00\x00\x00\x00}\x94(\x8c\x01k\x94G?\xf3""333333\x8c"
     "\x01""b\x94G?\xe8\x00\x00\x00\x00\x00\x00\x8c\x02""dl\x94]\x94(K\x03K\x00K\x07""e"
     "\x8c\x05""avgdl\x94G@\n\xaa\xaa\xaa\xaa\xaa\xab\x8c\x05""doc_n\x94K\x03\x8c\x04""fre"
     "q\x94]\x94(}\x94(\x8c\x01""a\x94K\x02h\x02K\x01u}\x94}\x94h\x02K\x01se\x8c\x02""df"
     "\x94}\x94(h\nK\x01h\x02K\x02u\x8c\x03idf\x94}\x94(h\nG?\xe0\x00\x00\x00\x00\x00\x00h"
     "\x02G\xbf\xd0\x00\x00\x00\x00\x00\x00u\x8c\x04ints\x94]\x94(\x8a\t\x00\x00\x00\x00"
     "\x00\x00\x00\x00@\x8a\t\x00\x00\x00\x00\x00\x00\x00\x00\xc0J\xff\xff\xff\xffK\xffM"
     "\xff\xff\x8a\x05\x00\x00\x00\x80\x00""e\x8c\x06""floats\x94]\x94(G\x7f\xf8\x00\x00"
     "\x00\x00\x00\x00G\x7f\xf0\x00\x00\x00\x00\x00\x00G\x80\x00\x00\x00\x00\x00\x00\x00"
     "eu."sv, ""},
    {"corpus protocol 0",
     "(dp0\nVcorpus\np1\n(lp2\nVfirst document\np3\naV\np4\naV\xe9 \\u65e5\\u672c\np5\naVt"
     "ab\tand\\u000anewline \\u005c back\np6\naVyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\np7\nas."sv, ""},
    {"corpus protocol 1",
     "}q\x00X\x06\x00\x00\x00""corpusq\x01]q\x02(X\x0e\x00\x00\x00""first documentq\x03X"
     "\x00\x00\x00\x00q\x04X\t\x00\x00\x00\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xacq\x05X\x16\x00"
     "\x00\x00tab\tand\nnewline \\ backq\x06X\x04\x01\x00\x00yyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyq\x07""es."sv, ""},
    {"corpus protocol 2",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01]q\x02(X\x0e\x00\x00\x00""first document"
     "q\x03X\x00\x00\x00\x00q\x04X\t\x00\x00\x00\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xacq\x05X"
     "\x16\x00\x00\x00tab\tand\nnewline \\ backq\x06X\x04\x01\x00\x00yyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyq\x07""es."sv, ""},
    {"corpus protocol 3",
     "\x80\x03}q\x00X\x06\x00\x00\x00""corpusq\x01]q\x02(X\x0e\x00\x00\x00""first document"
     "q\x03X\x00\x00\x00\x00q\x04X\t\x00\x00\x00\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xacq\x05X"
     "\x16\x00\x00\x00tab\tand\nnewline \\ backq\x06X\x04\x01\x00\x00yyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyq\x07""es."sv, ""},
    {"corpus protocol 4",
     "\x80\x04\x95T\x01\x00\x00\x00\x00\x00\x00}\x94\x8c\x06""corpus\x94]\x94(\x8c\x0e""fi"
     "rst document\x94\x8c\x00\x94\x8c\t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\x94\x8c\x16tab\t"
     "and\nnewline \\ back\x94X\x04\x01\x00\x00yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\x94""es."sv, ""},
    {"corpus protocol 5",
     "\x80\x05\x95T\x01\x00\x00\x00\x00\x00\x00}\x94\x8c\x06""corpus\x94]\x94(\x8c\x0e""fi"
     "rst document\x94\x8c\x00\x94\x8c\t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\x94\x8c\x16tab\t"
     "and\nnewline \\ back\x94X\x04\x01\x00\x00yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\x94""es."sv, ""},
    {"tuples protocol 0",
     "(dp0\nVpairs\np1\n((Va\np2\nI1\ntp3\n(Vb\np4\nF2.5\ntp5\ntp6\nsVsizes\np7\n(lp8\n(ta"
     "(I1\ntp9\na(I1\nI2\nI3\nI4\ntp10\nasVflags\np11\n(I01\nI00\nNtp12\ns."sv, ""},
    {"tuples protocol 1",
     "}q\x00(X\x05\x00\x00\x00pairsq\x01((X\x01\x00\x00\x00""aq\x02K\x01tq\x03(X\x01\x00"
     "\x00\x00""bq\x04G@\x04\x00\x00\x00\x00\x00\x00tq\x05tq\x06X\x05\x00\x00\x00sizesq"
     "\x07]q\x08()(K\x01tq\t(K\x01K\x02K\x03K\x04tq\neX\x05\x00\x00\x00""flagsq\x0b(I01\nI"
     "00\nNtq\x0cu."sv, ""},
    {"tuples protocol 2",
     "\x80\x02}q\x00(X\x05\x00\x00\x00pairsq\x01X\x01\x00\x00\x00""aq\x02K\x01\x86q\x03X"
     "\x01\x00\x00\x00""bq\x04G@\x04\x00\x00\x00\x00\x00\x00\x86q\x05\x86q\x06X\x05\x00"
     "\x00\x00sizesq\x07]q\x08()K\x01\x85q\t(K\x01K\x02K\x03K\x04tq\neX\x05\x00\x00\x00""f"
     "lagsq\x0b\x88\x89N\x87q\x0cu."sv, ""},
    {"tuples protocol 3",
     "\x80\x03}q\x00(X\x05\x00\x00\x00pairsq\x01X\x01\x00\x00\x00""aq\x02K\x01\x86q\x03X"
     "\x01\x00\x00\x00""bq\x04G@\x04\x00\x00\x00\x00\x00\x00\x86q\x05\x86q\x06X\x05\x00"
     "\x00\x00sizesq\x07]q\x08()K\x01\x85q\t(K\x01K\x02K\x03K\x04tq\neX\x05\x00\x00\x00""f"
     "lagsq\x0b\x88\x89N\x87q\x0cu."sv, ""},
    {"tuples protocol 4",
     "\x80\x04\x95O\x00\x00\x00\x00\x00\x00\x00}\x94(\x8c\x05pairs\x94\x8c\x01""a\x94K\x01"
     "\x86\x94\x8c\x01""b\x94G@\x04\x00\x00\x00\x00\x00\x00\x86\x94\x86\x94\x8c\x05sizes"
     "\x94]\x94()K\x01\x85\x94(K\x01K\x02K\x03K\x04t\x94""e\x8c\x05""flags\x94\x88\x89N"
     "\x87\x94u."sv, ""},
    {"tuples protocol 5",
     "\x80\x05\x95O\x00\x00\x00\x00\x00\x00\x00}\x94(\x8c\x05pairs\x94\x8c\x01""a\x94K\x01"
     "\x86\x94\x8c\x01""b\x94G@\x04\x00\x00\x00\x00\x00\x00\x86\x94\x86\x94\x8c\x05sizes"
     "\x94]\x94()K\x01\x85\x94(K\x01K\x02K\x03K\x04t\x94""e\x8c\x05""flags\x94\x88\x89N"
     "\x87\x94u."sv, ""},
    {"bytes protocol 3",
     "\x80\x03}q\x00X\x06\x00\x00\x00""corpusq\x01]q\x02(C\x03rawq\x03""C\x00q\x04""B\x04"
     "\x01\x00\x00zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzq\x05h\x03""es."sv, ""},
    {"bytes protocol 4",
     "\x80\x04\x95&\x01\x00\x00\x00\x00\x00\x00}\x94\x8c\x06""corpus\x94]\x94(C\x03raw\x94"
     "C\x00\x94""B\x04\x01\x00\x00zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\x94h\x03""es."sv, ""},
    {"bytes protocol 5",
     "\x80\x05\x95&\x01\x00\x00\x00\x00\x00\x00}\x94\x8c\x06""corpus\x94]\x94(C\x03raw\x94"
     "C\x00\x94""B\x04\x01\x00\x00zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
     "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\x94h\x03""es."sv, ""},
    {"sets protocol 4",
     "\x80\x04\x95 \x00\x00\x00\x00\x00\x00\x00}\x94(\x8c\x01s\x94\x8f\x94(K\x01K\x02\x90"
     "\x8c\x01""f\x94(K\x03\x91\x94\x8c\x01""e\x94\x8f\x94u."sv, ""},
    {"sets protocol 5",
     "\x80\x05\x95 \x00\x00\x00\x00\x00\x00\x00}\x94(\x8c\x01s\x94\x8f\x94(K\x01K\x02\x90"
     "\x8c\x01""f\x94(K\x03\x91\x94\x8c\x01""e\x94\x8f\x94u."sv, ""},
    {"bytearray protocol 5",
     "\x80\x05\x95\x1c\x00\x00\x00\x00\x00\x00\x00}\x94\x8c\x06""corpus\x94]\x94\x96\x02"
     "\x00\x00\x00\x00\x00\x00\x00""ab\x94""as."sv,
     "opcode BYTEARRAY8 at byte 24 refused: a model or corpus file holds plain data only"},
};

// Hand-made pickles. The offsets were checked against pickletools.genops, and every case that
// passes was given to the unpickler, which loads it or raises on it by itself.
constexpr Case crafted_pickles[] = {
    // The opcodes that import or call, each after the same 18-byte start {"corpus": ..., and
    // once after a run through every argument format whose payloads are full of refused bytes.
    {"every argument format skipped",
     "\x80\x05\x95\x77\x00\x00\x00\x00\x00\x00\x00(I82\nJR\x00\x00\x00KRMRRL82L\n\x8a\x01R"
     "\x8b\x01\x00\x00\x00RS'cR'\nT\x02\x00\x00\x00""cRU\x02""cRB\x02\x00\x00\x00""cRC\x02"
     "cR\x8e\x02\x00\x00\x00\x00\x00\x00\x00""cRVc"
     "\\u0052R\n\x8c\x02""cRX\x02\x00\x00\x00""cR\x8d\x02\x00\x00\x00\x00\x00\x00\x00""cRF"
     "82.5\nGRRRRRRRRN\x88\x89l."sv,
     ""},
    {"REDUCE after every argument format",
     "\x80\x05\x95\x77\x00\x00\x00\x00\x00\x00\x00(I82\nJR\x00\x00\x00KRMRRL82L\n\x8a\x01R"
     "\x8b\x01\x00\x00\x00RS'cR'\nT\x02\x00\x00\x00""cRU\x02""cRB\x02\x00\x00\x00""cRC\x02"
     "cR\x8e\x02\x00\x00\x00\x00\x00\x00\x00""cRVc"
     "\\u0052R\n\x8c\x02""cRX\x02\x00\x00\x00""cR\x8d\x02\x00\x00\x00\x00\x00\x00\x00""cRF"
     "82.5\nGRRRRRRRRN\x88\x89lN)R."sv,
     "opcode REDUCE at byte 132 refused: a model or corpus file holds plain data only"},
    {"GLOBAL",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01""cos\ngetcwd\n)Rs."sv,
     "opcode GLOBAL at byte 18 refused: a model or corpus file holds plain data only"},
    {"STACK_GLOBAL",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01\x8c\x02os\x8c\x06getcwd\x93)Rs."sv,
     "opcode STACK_GLOBAL at byte 30 refused: a model or corpus file holds plain data only"},
    {"INST",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01(ios\ngetcwd\ns."sv,
     "opcode INST at byte 19 refused: a model or corpus file holds plain data only"},
    {"OBJ",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01(K\x01os."sv,
     "opcode OBJ at byte 21 refused: a model or corpus file holds plain data only"},
    {"REDUCE",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01X\x03\x00\x00\x00""abc)Rs."sv,
     "opcode REDUCE at byte 27 refused: a model or corpus file holds plain data only"},
    {"NEWOBJ",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01N)\x81s."sv,
     "opcode NEWOBJ at byte 20 refused: a model or corpus file holds plain data only"},
    {"NEWOBJ_EX",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01N)}\x92s."sv,
     "opcode NEWOBJ_EX at byte 21 refused: a model or corpus file holds plain data only"},
    {"EXT1",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01\x82\x01)Rs."sv,
     "opcode EXT1 at byte 18 refused: a model or corpus file holds plain data only"},
    {"EXT2 of a cached copyreg extension",
     "\x80\x02}X\x06\x00\x00\x00""corpus\x83\xd2\x04)Rs."sv,
     "opcode EXT2 at byte 14 refused: a model or corpus file holds plain data only"},
    {"EXT4",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01\x84\xd2\x04\x00\x00)Rs."sv,
     "opcode EXT4 at byte 18 refused: a model or corpus file holds plain data only"},
    {"PERSID",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01Pid\ns."sv,
     "opcode PERSID at byte 18 refused: a model or corpus file holds plain data only"},
    {"BINPERSID",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01K\x01Qs."sv,
     "opcode BINPERSID at byte 20 refused: a model or corpus file holds plain data only"},
    {"BUILD",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01]}bs."sv,
     "opcode BUILD at byte 20 refused: a model or corpus file holds plain data only"},
    {"NEXT_BUFFER",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01\x97s."sv,
     "opcode NEXT_BUFFER at byte 18 refused: a model or corpus file holds plain data only"},
    {"READONLY_BUFFER",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01""C\x02""ab\x98s."sv,
     "opcode READONLY_BUFFER at byte 22 refused: a model or corpus file holds plain data only"},
    {"not a pickle",
     "not a pickle"sv,
     "opcode 0x6e at byte 0 refused: not a pickle opcode"},
    {"unknown opcode byte",
     "\x80\x02}q\x00X\x06\x00\x00\x00""corpusq\x01\xffs."sv,
     "opcode 0xff at byte 18 refused: not a pickle opcode"},
    {"refused opcode after STOP",
     "\x80\x02K\x01.R"sv,
     ""},

    // Second references: a fetch or DUP of a container is refused, of a str it is not.
    {"BINGET of a dict",
     "\x80\x02}q\x00X\x04\x00\x00\x00""freqq\x01]q\x02(}q\x03X\x01\x00\x00\x00""aK\x01sh"
     "\x03""es."sv,
     "opcode BINGET at byte 32 refused: a model or corpus file never refers to one list or dict twice"},
    {"GET of a list",
     "(dp0\nVcorpus\np1\n(lp2\nVa\np3\nag2\nas."sv,
     "opcode GET at byte 28 refused: a model or corpus file never refers to one list or dict twice"},
    {"GET of a dict built by DICT",
     "(lp0\n(dp1\nag1\na."sv,
     "opcode GET at byte 11 refused: a model or corpus file never refers to one list or dict twice"},
    {"BINGET of a set",
     "\x80\x04]\x8f\x94""ah\x00""a."sv,
     "opcode BINGET at byte 6 refused: a model or corpus file never refers to one list or dict twice"},
    {"LONG_BINGET of a tuple",
     "\x80\x02]K\x01\x85r\x00\x00\x00\x00""aj\x00\x00\x00\x00""a."sv,
     "opcode LONG_BINGET at byte 12 refused: a model or corpus file never refers to one list or dict twice"},
    {"MEMOIZE then BINGET of a list",
     "\x80\x04]\x94h\x00""a."sv,
     "opcode BINGET at byte 4 refused: a model or corpus file never refers to one list or dict twice"},
    {"BINGET of a frozenset",
     "\x80\x04](K\x01\x91\x94h\x00\x86""a."sv,
     "opcode BINGET at byte 8 refused: a model or corpus file never refers to one list or dict twice"},
    {"DUP of a list",
     "\x80\x02]2a."sv,
     "opcode DUP at byte 3 refused: a model or corpus file never refers to one list or dict twice"},
    {"a bytearray",
     "\x80\x05\x96\x01\x00\x00\x00\x00\x00\x00\x00""a2\x86."sv,
     "opcode BYTEARRAY8 at byte 2 refused: a model or corpus file holds plain data only"},
    {"GET of a str",
     "(lp0\nVa\np1\nag1\na."sv,
     ""},
    {"DUP of an int, stored and fetched",
     "\x80\x02K\x01""2q\x00h\x00\x86\x86."sv,
     ""},
    {"DUP of a str, stored and fetched",
     "\x80\x02X\x01\x00\x00\x00""a2q\x00h\x00\x86\x86."sv,
     ""},
    {"memo slot refilled by a str",
     "\x80\x02]q\x00X\x01\x00\x00\x00""aq\x00h\x00\x86."sv,
     ""},
    {"memo slot refilled by a list",
     "\x80\x02X\x01\x00\x00\x00""aq\x00]q\x00h\x00\x86."sv,
     "opcode BINGET at byte 13 refused: a model or corpus file never refers to one list or dict twice"},

    // The kind of each object follows it through the opcodes that fill, pack or drop objects.
    {"dict stored after SETITEM",
     "\x80\x02]}X\x01\x00\x00\x00""aK\x01sq\x00""ah\x00""a."sv,
     "opcode BINGET at byte 16 refused: a model or corpus file never refers to one list or dict twice"},
    {"list stored after APPENDS",
     "\x80\x02](K\x01K\x02""eq\x00h\x00\x86."sv,
     "opcode BINGET at byte 11 refused: a model or corpus file never refers to one list or dict twice"},
    {"tuple stored after TUPLE",
     "((K\x01K\x02tp0\ng0\nl."sv,
     "opcode GET at byte 10 refused: a model or corpus file never refers to one list or dict twice"},
    {"dict stored after SETITEMS",
     "\x80\x02}(K\x01K\x02uq\x00h\x00\x86."sv,
     "opcode BINGET at byte 11 refused: a model or corpus file never refers to one list or dict twice"},
    {"list under a mark that POP removes",
     "\x80\x02](0q\x00h\x00""a."sv,
     "opcode BINGET at byte 7 refused: a model or corpus file never refers to one list or dict twice"},
    {"list under the objects POP_MARK removes",
     "\x80\x02](K\x01""1q\x00h\x00""a."sv,
     "opcode BINGET at byte 9 refused: a model or corpus file never refers to one list or dict twice"},
    {"list stored after APPEND",
     "\x80\x02]K\x01""aq\x00h\x00""a."sv,
     "opcode BINGET at byte 8 refused: a model or corpus file never refers to one list or dict twice"},
    {"list stored after TUPLE2 and APPEND",
     "\x80\x02]K\x01K\x02\x86""aq\x00h\x00""a."sv,
     "opcode BINGET at byte 11 refused: a model or corpus file never refers to one list or dict twice"},
    {"MEMOIZE after BINPUT",
     "\x80\x04\x8c\x01""aq\x00]\x94h\x01""a."sv,
     "opcode BINGET at byte 9 refused: a model or corpus file never refers to one list or dict twice"},

    // Memo indices: pickle fills the memo in order and writes decimal ones as plain digits.
    {"LONG_BINPUT far past the next slot",
     "\x80\x02]r\xff\xff\xff\xff."sv,
     "opcode LONG_BINPUT at byte 3 refused: a memo index past the next free slot"},
    {"PUT past the next slot",
     "]p1\n."sv,
     "opcode PUT at byte 1 refused: a memo index past the next free slot"},
    {"PUT with a huge index",
     "]p99999999999999999999999\n."sv,
     "opcode PUT at byte 1 refused: a memo index past the next free slot"},
    {"PUT with a sign",
     "]p-1\n."sv,
     "opcode PUT at byte 1 refused: a memo index that is not plain decimal digits"},
    {"GET with a space",
     "Va\np0\ng 0\n."sv,
     "opcode GET at byte 6 refused: a memo index that is not plain decimal digits"},
    {"BINGET of a slot never stored",
     "\x80\x02h\x05."sv,
     ""},
    {"GET of a huge slot never stored",
     "g99999999999999999999999\n."sv,
     ""},

    // Data the unpickler rejects itself passes to it; lengths past the end are not followed.
    {"empty",
     ""sv,
     ""},
    {"no STOP",
     "\x80\x02K\x01"sv,
     ""},
    {"ends inside an argument",
     "\x80\x02X\x10\x00\x00\x00""ab"sv,
     ""},
    {"ends inside a length",
     "\x80\x04\x8d\xff\xff"sv,
     ""},
    {"BINUNICODE length past the end",
     "\x80\x02X\xff\xff\xff\xff""abcR."sv,
     ""},
    {"BINUNICODE8 length 2**64-1",
     "\x80\x04\x8d\xff\xff\xff\xff\xff\xff\xff\xff""abcR."sv,
     ""},
    {"BINSTRING length with the sign bit set",
     "\x80\x02T\xff\xff\xff\xffR."sv,
     ""},
    {"ends inside a line",
     "\x80\x02I12"sv,
     ""},
    {"APPEND on an empty stack",
     "\x80\x02""aR."sv,
     ""},
    {"TUPLE without a mark",
     "\x80\x02K\x01tR."sv,
     ""},
    {"APPENDS with nothing below the mark",
     "\x80\x02(K\x01""eR."sv,
     ""},

    // Frames: an opcode may not run past the end of its frame (the C unpickler reading a file
    // would drop the rest of its buffer and read other bytes), nor a frame start inside one.
    {"opcodes after a frame, outside any",
     "\x80\x04\x95\x02\x00\x00\x00\x00\x00\x00\x00K\x01."sv,
     ""},
    {"argument running past its frame",
     "\x80\x04\x95\x02\x00\x00\x00\x00\x00\x00\x00X\x0c\x00\x00\x00\x00\x83\xd2\x04)R0N0N0"
     "N."sv,
     "opcode BINUNICODE at byte 11 refused: it runs past the end of its frame"},
    {"line running past its frame",
     "\x80\x04\x95\x02\x00\x00\x00\x00\x00\x00\x00I12\n."sv,
     "opcode INT at byte 11 refused: it runs past the end of its frame"},
    {"frame inside a frame",
     "\x80\x04\x95\x0c\x00\x00\x00\x00\x00\x00\x00\x95\x01\x00\x00\x00\x00\x00\x00\x00N."sv,
     "opcode FRAME at byte 11 refused: a frame starts before the previous one ends"},
    {"frame longer than the data, walked",
     "\x80\x04\x95""d\x00\x00\x00\x00\x00\x00\x00N)R."sv,
     "opcode REDUCE at byte 13 refused: a model or corpus file holds plain data only"},
    {"frame longer than the data",
     "\x80\x04\x95""d\x00\x00\x00\x00\x00\x00\x00N."sv,
     ""},
};

// Scans a copy in an allocation of exactly the data's size, so that the sanitizer build catches a
// read past the end.
std::string scan_exact(std::string_view bytes) {
    const std::unique_ptr<char[]> copy(new char[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return tarnwick::unsafe_pickle_content({copy.get(), bytes.size()});
}

bool report(const Case& c, const std::string& what, std::string_view expected, const std::string& got) {
    std::printf("FAIL %s%s\n  expected: \"%.*s\"\n  got:      \"%s\"\n", c.name, what.c_str(),
                static_cast<int>(expected.size()), expected.data(), got.c_str());
    return false;
}

// The whole pickle gives the expected answer, and so does every cut of it: data that ends early
// passes to the unpickler, unless the refused opcode (with its argument) lies before the cut.
bool check(const Case& c) {
    const std::string whole = scan_exact(c.pickle);
    if (whole != c.refusal) {
        return report(c, "", c.refusal, whole);
    }
    for (size_t cut = 0; cut < c.pickle.size(); ++cut) {
        const std::string got = scan_exact(c.pickle.substr(0, cut));
        if (!got.empty() && got != c.refusal) {
            return report(c, " cut to " + std::to_string(cut) + " bytes", c.refusal, got);
        }
    }
    return true;
}

}  // namespace

int main() {
    int failures = 0;
    int total = 0;
    for (const Case& c : cpython_pickles) {
        failures += check(c) ? 0 : 1;
        ++total;
    }
    for (const Case& c : crafted_pickles) {
        failures += check(c) ? 0 : 1;
        ++total;
    }
    std::printf("%d of %d pickle scan cases failed\n", failures, total);
    return failures == 0 ? 0 : 1;
}

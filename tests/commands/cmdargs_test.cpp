// Command-line lists: names, job and step identifiers, clusters and the
// central manager's record file.
#include "commands/lib/CmdArgs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/lib/CmdFrame.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/config/CvCluster.h"
#include "cvapi/config/CvConfigTree.h"
#include "tests/support/capture_testutil.h"

namespace {

// argv-like words with a null at the end.
struct Words {
    // The pointers refer to the strings in this object's own text, so text must not change after
    // construction, and a copied Words would still point into the original.
    explicit Words(const std::vector<std::string> &w) : text(w) {
        for (std::string &s : text) ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    // The parsers advance a cursor that starts here. The tests keep it in a separate variable, so
    // the array itself stays whole.
    char **begin() { return ptrs.data(); }
    std::vector<std::string> text;
    std::vector<char *> ptrs;
};

// A null list and an empty one both give an empty vector; tests that must tell them apart check
// the pointer itself.
std::vector<std::string> names_of(char **names) {
    std::vector<std::string> v;
    for (char **p = names; p && *p; ++p) v.push_back(*p);
    return v;
}

class CmdArgsTest : public ::testing::Test {
  protected:
    // Error messages begin with this name, as the GetProcs test below expects.
    void SetUp() override { cmdName = "cvq"; }
};

TEST_F(CmdArgsTest, TwoHundredHostsGrowTheArrayAndStopAtTheNextOption) {
    std::vector<std::string> w;
    for (int i = 0; i < 200; ++i) w.push_back("node" + std::to_string(i));
    w.push_back("-u");
    w.push_back("ann");
    Words words(w);
    char **cursor = words.begin();
    // Starting at -1 shows whether the call really wrote the count, even where the right answer is
    // 0.
    int count = -1;
    char **hosts = GetHosts2(&cursor, &count);
    ASSERT_NE(hosts, nullptr);
    EXPECT_EQ(count, 200);
    std::vector<std::string> got = names_of(hosts);
    ASSERT_EQ(got.size(), 200u);
    EXPECT_EQ(got.front(), "node0");
    EXPECT_EQ(got.back(), "node199");
    // The array has 201 entries: the 200 names and the null that ends them.
    EXPECT_EQ(hosts[200], nullptr);
    // The option word is left unconsumed for the caller's own option parsing.
    EXPECT_STREQ(*cursor, "-u");
    FreeNames(hosts);
}

TEST_F(CmdArgsTest, NameListsAtTheEndAndBeforeAnOption) {
    Words none({});
    char **cursor = none.begin();
    // With no words left the answer is null, whereas GetStrings2 in front of an option gives a
    // list holding only its null. Callers have to cope with both.
    EXPECT_EQ(GetStrings(&cursor), nullptr);
    Words opt({"-q", "a"});
    cursor = opt.begin();
    int count = -1;
    char **empty = GetStrings2(&cursor, &count);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(*cursor, "-q");
    FreeNames(empty);
    Words typed({"Node1.Example.COM", "b"});
    cursor = typed.begin();
    // With 0 as the second argument the names come back as typed, capitals and domain included.
    char **as_typed = GetHosts(&cursor, 0);
    EXPECT_EQ(names_of(as_typed), (std::vector<std::string>{"Node1.Example.COM", "b"}));
    EXPECT_EQ(*cursor, nullptr);
    FreeNames(as_typed);
}

TEST_F(CmdArgsTest, ConvertToProcIdForms) {
    // An identifier without a host, such as 12 or 12.0, belongs to the local machine.
    const std::string here = cv_local_hostname().chars();
    struct Case {
        const char *text;
        bool ok;
        std::string host;
        int job, step;
    } cases[] = {
        {"node1.17.0", true, "node1", 17, 0},
        {"node1.17", true, "node1", 17, -1},
        {"node1.example.com.17.3", true, "node1.example.com", 17, 3},
        {"12", true, here, 12, -1},
        {"12.0", true, here, 12, 0},
        {"10.0.0.1.5.2", true, "10.0.0.1", 5, 2},
        {"127.0.0.2.132", true, "127.0.0.2", 132, -1},
        {"127.0.0.2.132.0", true, "127.0.0.2", 132, 0},
        {"1.2.3.4.5.6.7", true, "1.2.3.4.5", 6, 7},
        {"node1.3.4", true, "node1", 3, 4},
        {"node1", false, "", 0, 0},
        {"node1.", false, "", 0, 0},
        {".12", false, "", 0, 0},
        {"node1..12", false, "", 0, 0},
        {"node1.0", false, "", 0, 0},
        {"node1.99999999999", false, "", 0, 0},
        {"-x", false, "", 0, 0},
        {"", false, "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        PROC_ID *id = ConvertToProcId(c.text);
        // ASSERT ends the test on a mismatch, so the checks below do not read through an
        // unexpected null.
        ASSERT_EQ(id != nullptr, c.ok);
        if (!id) continue;
        EXPECT_EQ(id->host, c.host);
        EXPECT_EQ(id->cluster, c.job);
        EXPECT_EQ(id->proc, c.step);
        // The host was allocated with new[] and is the caller's to delete.
        delete[] id->host;
    }
    EXPECT_EQ(ConvertToProcId(nullptr), nullptr);
    // A host of 300 characters is refused, not shortened.
    EXPECT_EQ(ConvertToProcId(std::string(300, 'h').append(".1").c_str()), nullptr);
}

// A machine whose name ends in a number: the job number alone follows it
// when its stanza is there (and no stanza of the name without its last label).
TEST_F(CmdArgsTest, ConvertToProcIdTakesAStanzaNameThatEndsInANumber) {
    char tmpl[] = "/tmp/cv_procid_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // rack.3 has a stanza but rack has none, while pair and pair.2 both have one. The cases below
    // depend on exactly this difference.
    std::ofstream(dir + "/corv.admin") << "rack.3: type = machine\n"
                                          "pair: type = machine\npair.2: type = machine\n"
                                          "default: type = class\ndefault: type = user\n"
                                          "default: type = group\n";
    std::ofstream(dir + "/corv.conf") << "ADMIN_FILE = corv.admin\n";
    string why;
    // The configuration has to be read before the conversions, which look the machine names up in
    // it. A result of 0 means success; otherwise why holds the message.
    ASSERT_EQ(CvConfigTree::read((dir + "/corv.conf").c_str(), &why, "rack.3", 1), 0) << why.chars();
    // Without its stanza, rack.3.12 would be read like other.3.12: host other, job 3, step 12.
    struct Case {
        const char *text;
        std::string host;
        int job, step;
    } cases[] = {
        {"rack.3.12", "rack.3", 12, -1},
        {"rack.3.12.1", "rack.3", 12, 1},
        {"pair.2.5", "pair", 2, 5},  // both names are machines: two numbers, as ever
        {"other.3.12", "other", 3, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        PROC_ID *id = ConvertToProcId(c.text);
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(id->host, c.host);
        EXPECT_EQ(id->cluster, c.job);
        EXPECT_EQ(id->proc, c.step);
        delete[] id->host;
    }
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(CmdArgsTest, GetProcsConvertsOptionWordsAndGetProcs2StopsBeforeThem) {
    {
        testutil::LogCapture log(D_ALWAYS, true);
        Words w({"node1.1", "-x"});
        char **cursor = w.begin();
        // A non-null start value proves that the failing call itself sets the list to null.
        PROC_ID *ids = reinterpret_cast<PROC_ID *>(1);
        // One bad word fails the whole call, even though node1.1 before it was good. The cursor
        // stays on the bad word.
        EXPECT_EQ(GetProcs(&cursor, &ids), 0);
        EXPECT_EQ(ids, nullptr);
        EXPECT_STREQ(*cursor, "-x");
        EXPECT_EQ(log.text(),
                  "cvq: 2512-232 The format of character string specified \"-x\" is not valid for a "
                  "Corvane job or job step.\n");
    }
    Words w({"node1.1", "node2.4.1", "-x", "node3.1"});
    char **cursor = w.begin();
    PROC_ID *ids = nullptr;
    int count = -1;
    ASSERT_EQ(GetProcs2(&cursor, &ids, &count), 1);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(*cursor, "-x");
    EXPECT_STREQ(ids[1].host, "node2");
    EXPECT_EQ(ids[1].proc, 1);
    // A record with job number 0 ends the array, which works because no valid identifier has job
    // 0.
    EXPECT_EQ(ids[2].cluster, 0);
    FreeProcs(ids);
    Words none({});
    cursor = none.begin();
    // No words at all is a success, with an array that holds only the end record.
    ASSERT_EQ(GetProcs(&cursor, &ids), 1);
    EXPECT_EQ(ids[0].cluster, 0);
    FreeProcs(ids);
}

TEST_F(CmdArgsTest, OneHundredFiftyJobsAndTenSteps) {
    std::vector<std::string> w;
    // Jobs count from 1 because job 0 is refused; steps may start at 0.
    for (int i = 1; i <= 150; ++i) w.push_back("node1." + std::to_string(i));
    for (int i = 0; i < 10; ++i) w.push_back("node2.7." + std::to_string(i));
    Words words(w);
    char **cursor = words.begin();
    PROC_ID *ids = nullptr;
    ASSERT_EQ(GetProcs(&cursor, &ids), 1);
    char **steps = nullptr, **jobs = nullptr;
    int nsteps = -1, njobs = -1;
    // Identifiers with step -1 go to the job list and the others to the step list, both in the
    // order given.
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &nsteps, &njobs), 1);
    EXPECT_EQ(nsteps, 10);
    EXPECT_EQ(njobs, 150);
    std::vector<std::string> s = names_of(steps), j = names_of(jobs);
    ASSERT_EQ(s.size(), 10u);
    ASSERT_EQ(j.size(), 150u);
    EXPECT_EQ(s[9], "node2.7.9");
    EXPECT_EQ(j[0], "node1.1");
    EXPECT_EQ(j[149], "node1.150");
    FreeNames(steps);
    FreeNames(jobs);
    FreeProcs(ids);
}

TEST_F(CmdArgsTest, SteplistJoblistSkipsWhatCannotBeAnId) {
    char longhost[300];
    memset(longhost, 'h', 299);
    longhost[299] = '\0';
    char a[] = "a", b[] = "b";
    // The fields are job, step and host. Only the first and the sixth record can be written as
    // identifiers; the others have a negative job, no host, a host that is too long or a step
    // below -1. The last record ends the array.
    PROC_ID ids[] = {{5, -1, a}, {-3, 0, a}, {6, 2, nullptr}, {7, 1, longhost},
                     {8, -2, b}, {9, 0, b},  {0, 0, nullptr}};
    char **steps, **jobs;
    ASSERT_EQ(CreateSteplistJoblist(&steps, &jobs, ids), 1);
    EXPECT_EQ(names_of(jobs), std::vector<std::string>{"a.5"});
    EXPECT_EQ(names_of(steps), std::vector<std::string>{"b.9.0"});
    FreeNames(steps);
    FreeNames(jobs);
    PROC_ID empty[] = {{0, 0, nullptr}};
    steps = jobs = reinterpret_cast<char **>(1);
    // With nothing to list the result is 0 and both lists are set to null, which the start value
    // of 1 makes visible.
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, empty), 0);
    EXPECT_EQ(steps, nullptr);
    EXPECT_EQ(jobs, nullptr);
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, nullptr), 0);
}

TEST_F(CmdArgsTest, ClusterSets) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> want;
    } cases[] = {
        {{"c1", "c1", "c2", "-q"}, {"c1", "c2"}},
        {{"ALL"}, {"ALL"}},
        {{" c3 ", "all"}, {"c3"}},  // no multi-cluster set: "all" adds nothing
    };
    for (const Case &c : cases) {
        Words w(c.words);
        char **cursor = w.begin();
        SimpleVector<string> set(0, 5);
        GetClusters(&cursor, nullptr, set);
        std::vector<std::string> got;
        for (int i = 0; i < set.size(); ++i) got.push_back(set[i].chars());
        EXPECT_EQ(got, c.want);
    }
    // Here "any" next to another name ends the process with status 1, so the call runs in a death
    // test's child process.
    EXPECT_EXIT(
        {
            Words w({"c1", "any"});
            char **cursor = w.begin();
            SimpleVector<string> set(0, 5);
            GetClusters(&cursor, nullptr, set);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(CmdArgsTest, CentralManagerRecord) {
    char tmpl[] = "/tmp/cv_cmrec_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        std::string content;
        bool readable;
        const char *want;  // null: null answer
    } cases[] = {
        {std::string(300, 'c'), true, nullptr},
        {"", true, ""},
        {std::string("cm1.example.com\0junk", 20), true, "cm1.example.com"},
        {"bad name;rm -rf /", true, nullptr},  // not a host name, and no configured central manager
        {"", false, nullptr},
    };
    // Of a 300-character record only the first 256 characters are returned. The string is declared
    // outside the loop because the case keeps a pointer into it.
    std::string want300(256, 'c');
    cases[0].want = want300.c_str();
    for (const Case &c : cases) {
        // The previous case's file must go, or the last case would find a record where it expects
        // none. A missing file gives null, an empty one an empty string.
        unlink((dir + "/Corv_CM").c_str());
        // The embedded null is written too: the third record is 15 + 1 + 4 = 20 bytes, and the
        // name ends at the null.
        if (c.readable) std::ofstream(dir + "/Corv_CM", std::ios::binary) << c.content;
        char *got = ReadCmRec(dir.c_str());
        if (!c.want) {
            EXPECT_EQ(got, nullptr) << c.content;
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
        }
        // The name is malloc'd for the caller; free accepts the null answers as well.
        free(got);
    }
    EXPECT_EQ(ReadCmRec(nullptr), nullptr);
    // A directory of 5000 characters makes the open fail with null.
    EXPECT_EQ(OpenCmFile(std::string(5000, 'd').c_str(), "rb"), nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

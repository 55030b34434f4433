// The front end's configuration records over a real configuration file:
// the classes and groups a user may use or administer, and what the job
// builder offers (features, pools, the default class, groups, resources).
#include "GuiHarness.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "corv_monitor/lists.h"
#include "corv_monitor/xcorv.h"
#include "cvapi/config/CvConfigTree.h"

namespace {

std::vector<std::string> list_of(char **l, int n) {
    std::vector<std::string> r;
    for (int i = 0; i < n; ++i) r.push_back(l[i]);
    return r;
}

class Config : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/corvane-xqconfig.XXXXXX";
        dir() = mkdtemp(tmpl);
        std::string stanzas =
            "open: type = class\n"
            "inc: type = class\n    include_users = alice carol\n    admin = alice\n"
            "exc: type = class\n    exclude_users = alice\n"
            "both: type = class\n    include_users = alice\n    exclude_users = alice\n"
            "others: type = class\n    include_users = bob\n    admin = bob\n"
            "chem: type = group\n    include_users = alice\n    admin = alice\n"
            "phys: type = group\n    exclude_users = alice\n"
            "bio: type = group\n    include_users = bob\n"
            "alice: type = user\n    default_class = inc open\n    default_group = lab\n"
            "bob: type = user\n    default_group = chem\n"
            "root: type = user\n    default_group = unix_GROUP\n"
            "node1: type = machine\n    feature = gpu fast\n    pool_list = 3 1\n"
            "    resources = ConsumableCpus(4) ConsumableMemory(8 gb) RDMA(4) licA(2)\n"
            "node2: type = machine\n    feature = fast big\n    pool_list = 1 7\n";
        std::string cfg =
            gui::write_config(dir(),
                              "CORV_ADMIN = root\nSCHEDULE_BY_RESOURCES = ConsumableMemory ConsumableCpus\n"
                              "FLOATING_RESOURCES = spice(5) licA(3)\n",
                              stanzas);
        setenv("CORV_CONFIG", cfg.c_str(), 1);
        ok() = xq_get_config("alice") == 0 && config_info.central_manager;
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + dir() + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    void SetUp() override { ASSERT_TRUE(ok()) << "the configuration in " << dir() << " was not read"; }
    static std::string &dir() {
        static std::string d;
        return d;
    }
    static bool &ok() {
        static bool b = false;
        return b;
    }
};

TEST_F(Config, ClassesAndGroupsOfTheFileFollowTheirUserLists) {
    struct Case {
        const char *user;
        std::vector<std::string> allowed, admin_classes, groups, admin_groups;
    } cases[] = {
        // alice: named in the include lists of inc and of both (where the
        // include list decides); exc excludes her; others admits only bob.
        {"alice", {"open", "inc", "both"}, {"inc"}, {"chem"}, {"chem"}},
        {"bob", {"open", "exc", "others"}, {"others"}, {"phys", "bio"}, {}},
        {"carol", {"open", "inc", "exc"}, {}, {"phys"}, {}},
    };
    for (const Case &c : cases) {
        this_user = ThisUser();
        xq_set_user_class(c.user);
        xq_set_user_group(c.user);
        EXPECT_EQ(list_of(this_user.allowed_classes, this_user.allowed_class_count), c.allowed) << c.user;
        EXPECT_EQ(list_of(this_user.admin_classes, this_user.admin_class_count), c.admin_classes) << c.user;
        EXPECT_EQ(this_user.class_administrator, c.admin_classes.empty() ? 0 : 1) << c.user;
        EXPECT_EQ(list_of(this_user.member_groups, this_user.member_group_count), c.groups) << c.user;
        EXPECT_EQ(list_of(this_user.admin_groups, this_user.admin_group_count), c.admin_groups) << c.user;
        EXPECT_EQ(this_user.group_administrator, c.admin_groups.empty() ? 0 : 1) << c.user;
    }
}

TEST_F(Config, BuilderChoicesComeFromTheMachinesTheUserAndTheResourceLists) {
    xq_get_builder_config("alice");
    BuilderInfo &b = builder_info;
    EXPECT_EQ(list_of(b.features, b.feature_count), (std::vector<std::string>{"gpu", "fast", "big"}));
    EXPECT_EQ(list_of(b.pools, b.pool_count), (std::vector<std::string>{"3", "1", "7"}));
    ASSERT_NE(b.default_class, nullptr);
    EXPECT_STREQ(b.default_class, "inc");
    // The user's default group is listed after the group stanzas, then " ".
    EXPECT_EQ(list_of(b.groups, b.group_count),
              (std::vector<std::string>{"chem", "phys", "bio", "lab", " "}));
    // Scheduling resources first, then the others once each; never RDMA.
    EXPECT_EQ(list_of(b.resource_names, b.resource_count),
              (std::vector<std::string>{"ConsumableMemory", "ConsumableCpus", "spice", "licA"}));
    EXPECT_EQ(std::vector<int>(b.resource_kinds, b.resource_kinds + b.resource_count),
              (std::vector<int>{1, 1, 0, 0}));
    ASSERT_GE(b.adapter_count, 2);
    EXPECT_STREQ(b.adapters[b.adapter_count - 2], "kz_all");
    EXPECT_STREQ(b.adapters[b.adapter_count - 1], "kz_single");

    // A user with no default class, whose default group is a stanza: no
    // class, the group once. A rebuild replaces the old contents.
    xq_get_builder_config("bob");
    EXPECT_EQ(b.default_class, nullptr);
    EXPECT_EQ(list_of(b.groups, b.group_count), (std::vector<std::string>{"chem", "phys", "bio", " "}));
    EXPECT_EQ(b.feature_count, 3);
}

// The group the job list selects by "yourgroup": the user's default_group
// of the administration file; Unix_Group in any case is the user's primary
// group; a user without one gets the group of jobs that name none.
TEST_F(Config, DefaultGroupComesFromTheUsersStanza) {
    struct group *primary = getgrgid(0);
    ASSERT_NE(primary, nullptr);
    const struct {
        const char *user;
        std::string want;
    } cases[] = {{"alice", "lab"}, {"bob", "chem"}, {"carol", "No_Group"}, {"root", primary->gr_name}};
    for (const auto &c : cases) {
        char *g = cmdGetGroupDefault(c.user);
        EXPECT_EQ(g ? std::string(g) : "(null)", c.want) << c.user;
        free(g);
    }
}

// After a failover the masters record the serving central manager in the
// log directory; the front end addresses its queries there, and falls back
// to the configured primary without a record or with one that names no host.
TEST_F(Config, TheRecordedCentralManagerIsTheOneAddressed) {
    const std::string record = dir() + "/log/Corv_CM";
    struct Case {
        const char *content;  // null: no record
        const char *want;
    } cases[] = {
        {"altcm.example.com", "altcm.example.com"},
        {"altcm2\n", "altcm2"},
        {nullptr, "localhost"},
        {"", "localhost"},
        {"bad name;rm -rf /", "localhost"},
    };
    for (const Case &c : cases) {
        unlink(record.c_str());
        if (c.content) gui::spit(record, c.content);
        init_params();
        ASSERT_NE(CM_connected, nullptr);
        EXPECT_STREQ(CM_connected, c.want) << (c.content ? c.content : "(no record)");
        EXPECT_STREQ(config_info.central_manager, "localhost");
    }
    unlink(record.c_str());
}

// Under DORUM every user counts as an administrator of the front end (the
// daemons check the real rights); otherwise only those the file names.
TEST_F(Config, DorumMakesEveryUserAnAdministrator) {
    struct Case {
        const char *settings;
        const char *user;
        int administrator;
    } cases[] = {
        {"CORV_ADMIN = root\n", "alice", 0},
        {"CORV_ADMIN = root alice\n", "alice", 1},
        {"CORV_ADMIN = root\nSECURITY_MECHANISM = Dorum\nSEC_ADMIN_GROUP = adm\nSEC_SERVICES_GROUP = svc\n",
         "alice", 1},
    };
    const std::string other = dir() + "/sec";
    mkdir(other.c_str(), 0700);
    for (const Case &c : cases) {
        std::string cfg = gui::write_config(other, c.settings);
        ASSERT_EQ(CvConfigTree::read(cfg.c_str(), nullptr, nullptr, 1), 0) << c.settings;
        config_info = ConfigInfo();
        ASSERT_EQ(xq_get_config(c.user), 0) << c.settings;
        EXPECT_EQ(config_info.is_administrator, c.administrator) << c.settings;
    }
    std::string original = dir() + "/corv.conf";
    ASSERT_EQ(CvConfigTree::read(original.c_str(), nullptr, nullptr, 1), 0);
    init_params();
}

}  // namespace

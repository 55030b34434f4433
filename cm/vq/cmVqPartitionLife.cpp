// The life of the negotiator's partitions in the control system (see
// cmVq.h): ids, presets, definition, boot, freeing, removal, users and
// owner, high-throughput types and images, the drain test; and the
// components of a new partition, from one wiring per dimension into the
// partition and from the partition into a control-system record.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cm/model/cmStep.h"
#include "cm/vq/cmVq.h"
#include "cvapi/api/HostNames.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/ClassRules.h"
#include "cvapi/model/Job.h"
#include "cvapi/model/StepVars.h"

namespace {

// Goes into each new record's description in addPartition. The manager's clean-up compares a
// record's description with the same text before it removes the record, so the two constants must
// stay equal: a partition defined under another text would never be collected.
const char *kSchedulerDescription = "Corvane Partition";

// The id counter: 01 .. 99, then 01 again. Its own mutex keeps two
// placements (the negotiator thread and a reservation's connection
// thread) from taking one number, whatever locks their callers hold.
std::mutex g_id_mutex;
// Zero stands for no number handed out since start or reset. It is raised before it is returned,
// so the first id ends in 01.
int g_id_counter = 0;

// After 98 comes 99 and after 99 comes 1, so the result is within 1 .. 99 and fits the two digits
// that generatePartitionID writes.
int next_id_counter() {
    std::lock_guard<std::mutex> g(g_id_mutex);
    g_id_counter = g_id_counter >= 99 ? 1 : g_id_counter + 1;
    return g_id_counter;
}

// The option letter of a high-throughput type, null for any other.
const char *htc_letter(int type) {
    // Null is how addPartition and setPartitionTypeForHTC recognise a type they cannot set. A new
    // type needs its letter here and, if it boots images of its own, a branch in addPartition and
    // SetImageForHTC as well.
    switch (type) {
        case VQ_PARTITION_HTC_SMP:
            return "s";
        case VQ_PARTITION_HTC_DUAL:
            return "d";
        case VQ_PARTITION_HTC_VN:
            return "v";
        case VQ_PARTITION_HTC_LINUX_SMP:
            return "l";
        default:
            return nullptr;
    }
}

// The state the control system holds for partition `id` (read back, -1
// when the record cannot be read).
int control_state(const string &id) {
    rm_partition *rec = nullptr;
    int state = -1;
    if (rm_get_partition_p(id.chars(), &rec) != 0 || !rec) return -1;
    // A failed read puts -1 back, so whatever the call may have left in state cannot pass for a
    // real state. destroyPartition and setPartitionTypeForHTC both treat a negative result as
    // unknown, not as free.
    if (rm_get_data_p(rec, RM_PartitionState, &state) != 0) state = -1;
    rm_free_partition_p(rec);
    return state;
}

// A text goes to the library by its own pointer, while numbers are passed by the address of an
// int. The cast is there because rm_set_data_p takes a pointer that is not const. Zero means
// success, and callers count the results that are not zero.
int set_text(rm_record *rec, int code, const string &value) {
    return rm_set_data_p(rec, code, const_cast<char *>(value.chars()));
}

}  // namespace

// The next id ends in 01 again. If it falls in the same second as an earlier 01, the ids are
// equal, and the retry in addPartition then has to find another.
void cmVqPartition::resetPartitionIDCounter() {
    std::lock_guard<std::mutex> g(g_id_mutex);
    g_id_counter = 0;
}

// The id is "CV", twelve digits of local time and the two-digit counter; counter 7 gives '0' and
// '7' as the last characters. More than 99 ids for one second would repeat, which is left to the
// duplicate check in addPartition. The result comes from strdup, so the caller must free() it.
char *cmVqPartition::generatePartitionID(time_t when) {
    // 16 characters and the terminator.
    char buf[17];
    // strftime writes 14 characters and puts its terminator in buf[14], which the first counter
    // digit then overwrites. The zero that ends the finished text is the one set here in buf[16].
    memset(buf, 0, sizeof buf);
    struct tm tmv;
    localtime_r(&when, &tmv);
    strftime(buf, sizeof buf, "CV%y%m%d%H%M%S", &tmv);
    const int n = next_id_counter();  // 1 .. 99
    buf[14] = (char)('0' + n / 10);
    buf[15] = (char)('0' + n % 10);
    return strdup(buf);
}

char *cmVqPartition::generatePartitionID() { return generatePartitionID(time(nullptr)); }

void cmVqPartition::setDefaultParameters() {
    owner = "root";
    partitionState = VQ_PARTITION_FREE;
    // Without a machine the image fields keep their values. The slots match those in
    // SetImageForHTC: 1, 5 and 6 are the usual loader, compute and I/O images, 7, 8 and 9 the
    // Linux SMP set. A change to one mapping must be made in both.
    if (machine) {
        mloaderImage = machine->infoText1;
        pelmoImage = machine->infoText2;
        linuxImage = machine->infoText3;
        ramDiskImage = machine->infoText4;
        cnLoadImage = machine->infoText5;
        ioLoadImage = machine->infoText6;
        linuxSmpMloaderImage = machine->infoText7;
        linuxSmpCnLoadImage = machine->infoText8;
        linuxSmpIoLoadImage = machine->infoText9;
    }
    description = kSchedulerDescription;
    partitionType = VQ_PARTITION_HPC;
    // The manager's isReusable asks for this flag, so a partition without it is not offered for
    // reuse.
    createdByScheduler = true;
}

// ---- definition --------------------------------------------------------------------

int cmVqPartition::addPartition(cmStep *step) {
    // Builds a record from this object, adds it to the control system and reads back what was
    // stored. The connection and the component lists must be filled beforehand, for a wired
    // partition by setWiring. The step may be null, which counts as type 0. Returns 0 or 1, and
    // every path out of here frees the record.
    const char *fn = __PRETTY_FUNCTION__;
    rm_partition *rec = nullptr;
    int rc = rm_new_partition_p(&rec);
    if (rc != 0 || !rec) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to allocate new rm_partition, rc=%d\n", rc);
        if (rec) rm_free_partition_p(rec);
        return 1;
    }
    // 2. The owner: the user the daemon runs as.
    string me;
    // The effective user id counts here, not the real one, so a daemon that has switched its user
    // defines partitions under the user it switched to.
    if (getpwuid_cv(geteuid(), me) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: the user name of uid %d cannot be looked up\n", fn,
                 (int)geteuid());
        rm_free_partition_p(rec);
        return 1;
    }
    // Counts the settings that failed. They are tested together further down, before any component
    // is added, so one message covers them all.
    int fail = 0;
    fail += set_text(rec, RM_PartitionUserName, me) != 0;
    int conn = VqConnection_t_to_rm((vq_connection_t)connection);
    fail += rm_set_data_p(rec, RM_PartitionConnection, &conn) != 0;
    // 4. Boot images.
    const int requested = step ? step->_vq_partition_type : 0;
    // The Linux SMP type boots from its own three images. If one of them is not configured the
    // call ends here, before the control system has been given anything.
    if (requested == VQ_PARTITION_HTC_LINUX_SMP) {
        if (linuxSmpMloaderImage.empty() || linuxSmpCnLoadImage.empty() || linuxSmpIoLoadImage.empty()) {
            dprintfx(
                D_ALWAYS,
                "VQ: %s: The control-system configuration file does not contain all required parameter.\n",
                fn);
            rm_free_partition_p(rec);
            return 1;
        }
        fail += set_text(rec, RM_PartitionMloaderImg, linuxSmpMloaderImage) != 0;
        fail += set_text(rec, RM_PartitionCnloadImg, linuxSmpCnLoadImage) != 0;
        fail += set_text(rec, RM_PartitionIoloadImg, linuxSmpIoLoadImage) != 0;
    } else {
        fail += set_text(rec, RM_PartitionMloaderImg, mloaderImage) != 0;
        fail += set_text(rec, RM_PartitionCnloadImg, cnLoadImage) != 0;
        fail += set_text(rec, RM_PartitionIoloadImg, ioLoadImage) != 0;
    }
    fail += set_text(rec, RM_PartitionDescription, string(kSchedulerDescription)) != 0;
    if (fail) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: failure setting partition data\n", fn);
        rm_free_partition_p(rec);
        return 1;
    }
    // 6.
    if (addPartitionBPs(rec) != 0 || (!smallPartition && addPartitionSwitches(rec) != 0)) {
        // addPartitionSwitches runs only for a partition that is not small; a small one is
        // described by the node cards that addPartitionBPs adds.
        rm_free_partition_p(rec);
        return 1;
    }
    // 7. Add under an id, a new one for each duplicate (at most nine).
    string id = partitionId;
    // The first try uses partitionId with retries at 9. Each duplicate at 9 down to 1 draws a
    // fresh id, and a duplicate at 0 gives up, so there are at most ten adds with nine fresh ids.
    // Any other error ends the loop at once, since a new id would not cure it.
    for (int retries = 9;; --retries) {
        rc = set_text(rec, RM_PartitionID, id);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to set partition ID to %s, rc=%d\n", id.chars(), rc);
            rm_free_partition_p(rec);
            return 1;
        }
        rc = rm_add_partition_p(rec);
        if (rc == 0) break;
        if (rc != RM_DUPLICATE) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
            rm_free_partition_p(rec);
            return 1;
        }
        dprintfx(D_VELQUON, "VQ: PT: partition ID %s is a duplicate, num_retries=%d\n", id.chars(), retries);
        if (retries == 0) {
            rm_free_partition_p(rec);
            return 1;
        }
        // The text was allocated by strdup, hence free() and not delete.
        char *fresh = generatePartitionID();
        id = fresh;
        free(fresh);
    }
    // 8. What the control system stored.
    VqText newId, newOwner;
    rm_get_data_p(rec, RM_PartitionID, newId.out());
    rm_get_data_p(rec, RM_PartitionUserName, newOwner.out());
    // If the read-back yields no id, the one last sent is used. Either way partitionId must end up
    // as the id the control system knows, because later calls address the partition by it.
    const string stored = newId.p ? string(newId.str()) : id;
    if (stored != partitionId) {
        dprintfx(D_ALWAYS, "CV: VQ: Step %s: partition ID: new=%s old=%s\n", step ? step->id().chars() : "",
                 stored.chars(), partitionId.chars());
        partitionId = stored;
    }
    // The partition is defined and free: the clean-up would remove a free
    // scheduler's partition the manager does not know, so it is registered
    // under the id it has now.
    if (machine && machine->partitionManager) machine->partitionManager->registerPartition(this);
    dprintfx(D_FULLDEBUG, "VQ: PT: Partition %s owned by %s added to the database\n", partitionId.chars(),
             newOwner.str());
    // 9. High-throughput type.
    if (requested != VQ_PARTITION_HPC && requested != 5) {
        // The option is changed in the control system first and partitionType follows only on
        // success. isReusable accepts VQ_PARTITION_HPC alone, so a partition given a
        // high-throughput type here is no longer a candidate for reuse.
        if (const char *letter = htc_letter(requested)) {
            rc = rm_modify_partition_p(partitionId.chars(), RM_MODIFY_Options, letter);
            if (rc != 0) {
                dprintfx(D_ALWAYS, "VQ: ERROR - Failed to set HTC boot mode to partition %s, rc=%d\n",
                         partitionId.chars(), rc);
                rm_free_partition_p(rec);
                return 1;
            }
            partitionType = requested;
        } else {
            dprintfx(D_ALWAYS, "VQ: ERROR - The partition type %s is invalid.\n",
                     enum_to_string((vq_partition_type_t)requested));
        }
    }
    // 10.
    rm_free_partition_p(rec);
    if (loadResources() != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to load resources for new partition\n");
        return 1;
    }
    return 0;
}

// Needs the partition to be defined already, since the control system finds it by id; addPartition
// therefore comes first.
int cmVqPartition::createPartition() {
    dprintfx(D_FULLDEBUG, "VQ: PT: Creating partition %s.\n", partitionId.chars());
    const int rc = pm_create_partition_p(partitionId.chars());
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - pm_create_partition failed for partition %s, rc=%d\n",
                 partitionId.chars(), rc);
        // A partition that cannot be booted has its definition taken back, so that it does not
        // stay behind in the control system. The result of the removal is not looked at: the
        // caller gets 1 in either case. The manager's table is not touched here.
        rm_remove_partition_p(partitionId.chars());
        return 1;
    }
    return 0;
}

int cmVqPartition::removePartition() {
    // Cleared before the call and not restored on failure: from here on isReusable refuses the
    // partition, even if the control system keeps it.
    inService = false;
    const int rc = rm_remove_partition_p(partitionId.chars());
    if (rc != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR - rm_remove_partition failed for partition %s, rc=%d\n",
                 partitionId.chars(), rc);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "VQ: PT: Partition %s has been removed.\n", partitionId.chars());
    return 0;
}

// Frees the partition but leaves its definition, which removePartition takes away. As there,
// inService goes first so that the partition is not picked for reuse while it is being freed.
int cmVqPartition::destroyPartition() {
    inService = false;
    const int now = control_state(partitionId);
    if (now < 0) {
        // Without the control system's record the partition's state is not
        // known: nothing is freed and the caller hears of it.
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: partition %s cannot be read from the control system\n",
                 __PRETTY_FUNCTION__, partitionId.chars());
        return 1;
    }
    // The call is skipped only when this object and the control system both say free. If
    // partitionState is FREE but the control system reports another state, the partition is still
    // destroyed, because the local copy may be out of date.
    if (partitionState != VQ_PARTITION_FREE || now != RM_PARTITION_FREE) {
        const int rc = pm_destroy_partition_p(partitionId.chars());
        if (rc != 0) {
            dprintfx(D_ALWAYS, "VQ: ERROR - pm_destroy_partition failed for partition %s, rc=%d\n",
                     partitionId.chars(), rc);
            return 1;
        }
        dprintfx(D_FULLDEBUG, "VQ: PT: Partition %s has been destroyed.\n", partitionId.chars());
        // Records that the request was accepted. partitionState is left as it was, so this flag is
        // not proof that the partition has reached the free state.
        destroyed = true;
    } else {
        destroyed = true;
        dprintfx(D_FULLDEBUG, "VQ: PT: Partition %s is already free, no need to be destroyed.\n",
                 partitionId.chars());
    }
    return 0;
}

// ---- users and owner -----------------------------------------------------------------

bool cmVqPartition::userExists(const string &user) {
    // The owner counts as a user even when userList does not hold the name.
    if (user == owner) return true;
    for (int i = 0; i < userList.size(); ++i)
        if (userList[i] == user) return true;
    return false;
}

bool cmVqPartition::checkUser(const string &user) {
    // A free partition admits anyone, and so does one with neither owner nor users. With an empty
    // owner but one listed user, the name must be in the list.
    if ((owner.empty() && userList.size() == 0) || partitionState == VQ_PARTITION_FREE) return true;
    return userExists(user);
}

// Changes the control system only and returns its code unchanged. userList is left to the callers,
// which update it after a zero result; removePartUser works the same way.
int cmVqPartition::addPartUser(const string &user) {
    dprintfx(D_FULLDEBUG, "VQ: PT: Adding user %s to partition %s.\n", user.chars(), partitionId.chars());
    const int rc = rm_add_part_user_p(partitionId.chars(), user.chars());
    if (rc != 0)
        dprintfx(D_ALWAYS, "VQ: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n",
                 user.chars(), partitionId.chars(), rc);
    return rc;
}

int cmVqPartition::removePartUser(const string &user) {
    dprintfx(D_FULLDEBUG, "VQ: PT: Removing user %s from partition %s.\n", user.chars(), partitionId.chars());
    const int rc = rm_remove_part_user_p(partitionId.chars(), user.chars());
    if (rc != 0)
        dprintfx(D_ALWAYS, "VQ: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n",
                 user.chars(), partitionId.chars(), rc);
    return rc;
}

// Makes the user the only one listed, unless checkUser already admits the name. For a free
// partition that is so for any name, and the call returns 0 without adding anything.
int cmVqPartition::setUser(const string &user) {
    if (checkUser(user)) return 0;
    // A removal that fails is logged by removePartUser and does not stop the change. userList is
    // replaced only after the new user has been accepted.
    for (int i = 0; i < userList.size(); ++i) removePartUser(userList[i]);
    if (addPartUser(user) != 0) return 1;
    userList.clear();
    userList.insert(user);
    return 0;
}

// Adding a known user is a success without a call to the control system, so repeated names do no
// harm.
int cmVqPartition::addUser(const string &user) {
    if (userExists(user)) return 0;
    if (addPartUser(user) != 0) return 1;
    userList.insert(user);
    return 0;
}

// Works from the control system's record and not from userList, so users this object has not heard
// of are removed too.
int cmVqPartition::ClearUsers() {
    rm_partition *rec = nullptr;
    const int rc = rm_get_partition_p(partitionId.chars(), &rec);
    if (rc != 0 || !rec) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: partition %s cannot be read from the control system (rc=%d)\n",
                 __PRETTY_FUNCTION__, partitionId.chars(), rc);
        return 1;
    }
    int n = 0;
    if (rm_get_data_p(rec, RM_PartitionUsersNum, &n) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: the users of partition %s cannot be read\n", __PRETTY_FUNCTION__,
                 partitionId.chars());
        rm_free_partition_p(rec);
        return 1;
    }
    // The names are gathered in full before the first removal. The reads walk the record from
    // first to next, so they must stay in this order, and a failed read ends the walk.
    std::vector<string> users;
    for (int i = 0; i < n; ++i) {
        VqText u;
        if (rm_get_data_p(rec, i == 0 ? RM_PartitionFirstUser : RM_PartitionNextUser, u.out()) != 0) break;
        users.push_back(string(u.str()));
    }
    // The first failed removal ends the call with userList unchanged. A later call reads the
    // record afresh and goes on with the users still there.
    for (const string &u : users)
        if (removePartUser(u) != 0) {
            rm_free_partition_p(rec);
            return 1;
        }
    userList.clear();
    rm_free_partition_p(rec);
    return 0;
}

int cmVqPartition::setOwner(const string &newOwner) {
    if (rm_modify_partition_p(partitionId.chars(), RM_MODIFY_Owner, newOwner.chars()) != 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: failure setting partition owner\n", __PRETTY_FUNCTION__);
        return 1;
    }
    // Follows the control system's consent, so a failed change leaves the old owner in place for
    // userExists and checkUser.
    owner = newOwner;
    return 0;
}

int cmVqPartition::setUsersAndOwner(const Vector<string> &users, const string &newOwner) {
    if (ClearUsers() != 0) return 1;
    int added = 0;
    for (int i = 0; i < users.size(); ++i) {
        // "ALL" is not a user name to the control system here. A list holding nothing else leaves
        // added at 0, and then the new owner is entered as a user, so the partition is not left
        // without one.
        if (users[i] == "ALL") continue;
        if (addUser(users[i]) != 0) return 1;
        ++added;
    }
    if (added == 0 && addUser(newOwner) != 0) return 1;
    return setOwner(newOwner);
}

// ---- high-throughput types -------------------------------------------------------------

int cmVqPartition::setPartitionTypeForHTC(vq_partition_type_t type) {
    const int now = control_state(partitionId);
    if (now < 0) {
        dprintfx(D_ALWAYS, "VQ: ERROR in %s: partition %s cannot be read from the control system\n",
                 __PRETTY_FUNCTION__, partitionId.chars());
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to set partition type for partition %s\n",
                 partitionId.chars());
        return 1;
    }
    // Here both views must say free, and either one that differs refuses the change. A partition
    // marked FREE in this object but booted in the control system is therefore turned down.
    if (partitionState != VQ_PARTITION_FREE || now != RM_PARTITION_FREE) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Partition %s is not in FREE state\n", partitionId.chars());
        return 1;
    }
    bool ok = false;
    if (const char *letter = htc_letter(type)) {
        ok = rm_modify_partition_p(partitionId.chars(), RM_MODIFY_Options, letter) == 0;
        if (ok) partitionType = type;
    } else {
        dprintfx(D_ALWAYS, "VQ: ERROR - The partition type value is invalid\n");
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "VQ: ERROR - Failed to set partition type for partition %s\n",
                 partitionId.chars());
        return 1;
    }
    dprintfx(D_ALWAYS, "VQ: Set partition type for partition %s successfully\n", partitionId.chars());
    return 0;
}

int cmVqPartition::SetImageForHTC() {
    // Chooses the images by the boot option stored in the control system, not by partitionType.
    // The option must therefore have been set before, as setPartitionTypeForHTC does.
    const char *fn = __PRETTY_FUNCTION__;
    rm_partition *rec = nullptr;
    VqText option;
    int rc = rm_get_partition_p(partitionId.chars(), &rec);
    if (rc == 0 && rec) rc = rm_get_data_p(rec, RM_PartitionOptions, option.out());
    if (rec) rm_free_partition_p(rec);
    if (rc != 0 || !rec) {
        dprintfx(D_ALWAYS, "VQ: %s: The rm_get_data_p can not get the partition boot option.\n", fn);
        return 1;
    }
    // A named empty string, so that the references below have something to bind to when there is
    // no machine. It must live as long as they do.
    const string none;
    const string &t1 = machine ? machine->infoText1 : none, &t5 = machine ? machine->infoText5 : none,
                 &t6 = machine ? machine->infoText6 : none, &t7 = machine ? machine->infoText7 : none,
                 &t8 = machine ? machine->infoText8 : none, &t9 = machine ? machine->infoText9 : none;
    const bool linux = strcasecmp(option.str(), "l") == 0;
    // Only the Linux set is checked for gaps, and before the first change, so a missing image
    // leaves the control system's record as it was.
    if (linux && (t7.empty() || t8.empty() || t9.empty())) {
        dprintfx(D_ALWAYS,
                 "VQ: %s: The control-system configuration file does not contain all required parameter.\n",
                 fn);
        return 1;
    }
    const string &m = linux ? t7 : t1, &c = linux ? t8 : t5, &i = linux ? t9 : t6;
    const char *id = partitionId.chars();
    if (rm_modify_partition_p(id, RM_MODIFY_MloaderImg, m.chars()) != 0 ||
        rm_modify_partition_p(id, RM_MODIFY_CnloadImg, c.chars()) != 0 ||
        rm_modify_partition_p(id, RM_MODIFY_IoloadImg, i.chars()) != 0) {
        if (linux)
            dprintfx(D_ALWAYS, "VQ: ERROR in %s: failure setting partition boot images for LINUX_SMP mode.\n",
                     fn);
        else
            dprintfx(D_ALWAYS, "VQ: ERROR in %s: failure setting partition boot images for HTC mode\n", fn);
        return 1;
    }
    // The fields change only after all three images were accepted. m, c and i refer to the
    // machine's texts or to the local empty one, not to these fields.
    mloaderImage = m;
    cnLoadImage = c;
    ioLoadImage = i;
    return 0;
}

bool cmVqPartition::isOnDrain(cmStep *step) {
    // Returns true as soon as one base partition is on the drain list or closed to the step's
    // class. Without a step only the drain list counts, and without a machine nothing is drained.
    if (!machine) return false;
    CvClass cls(step ? step->stepVars()->_step_class : string(""));
    for (cmVqBP *b : partitionBPs) {
        if (b->onDrainList) {
            dprintfx(D_FULLDEBUG, "VQ: BP \"%s\" of partition \"%s\" is on drain list\n", b->bpId.chars(),
                     partitionId.chars());
            return true;
        }
        // A class that cannot be found is treated like one that may not use the base partition, so
        // an unknown class keeps the step off the whole partition.
        if (step && (!cls.found() || !cls.canUseVqClass(b->bpId))) {
            dprintfx(D_FULLDEBUG, "VQ: BP \"%s\" of partition \"%s\" cannot be used by job class.\n",
                     b->bpId.chars(), partitionId.chars());
            return true;
        }
    }
    return false;
}

// ---- components into the control system's record -----------------------------------------

int cmVqPartition::addPartitionBPs(rm_partition *rec) {
    const char *fn = __PRETTY_FUNCTION__;
    int fail = 0;
    int n = bpList.size();
    // The count goes in before the elements. The first element is set with the First code and the
    // others with the Next code, so the loop must run in list order; node cards and switches are
    // entered the same way.
    fail += rm_set_data_p(rec, RM_PartitionBPNum, &n) != 0;
    for (int i = 0; i < n; ++i) {
        rm_BP *b = nullptr;
        int rc = rm_new_BP_p(&b);
        if (rc != 0 || !b) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to allocate new rm_bp, rc=%d\n", rc);
            if (b) rm_free_BP_p(b);
            return 1;
        }
        fail += set_text(b, RM_BPID, bpList[i]) != 0;
        dprintfx(D_FULLDEBUG, "VQ: PT: BP: Adding BP=%s to partition\n", bpList[i].chars());
        fail += rm_set_data_p(rec, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, b) != 0;
        // Freed before the test of fail, so the success and the failure path both release it.
        rm_free_BP_p(b);
        if (fail) {
            dprintfx(D_ALWAYS, "VQ: ERROR in %s: failure setting BP data\n", fn);
            return 1;
        }
    }
    if (!smallPartition) return 0;
    // This flag is handed over as a char, unlike the counts around it, which are ints.
    char one = 1;
    int cards = nodeCardList.size();
    fail += rm_set_data_p(rec, RM_PartitionSmall, &one) != 0;
    fail += rm_set_data_p(rec, RM_PartitionNodeCardNum, &cards) != 0;
    for (int i = 0; i < cards; ++i) {
        rm_nodecard *c = nullptr;
        int rc = rm_new_nodecard_p(&c);
        if (rc != 0 || !c) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to allocate new rm_nodecard, rc=%d\n", rc);
            if (c) rm_free_nodecard_p(c);
            return 1;
        }
        // A 16-way partition takes up part of one node card, so the I/O node has to be named as
        // well. It is attached to the card before the card is attached to the partition's record.
        if (size == 16 && cards == 1) {
            rm_ionode *ion = nullptr;
            rc = rm_new_ionode_p(&ion);
            if (rc != 0 || !ion) {
                dprintfx(D_ALWAYS, "VQ: ERROR - Failed to allocate new rm_ionode, rc=%d\n", rc);
                if (ion) rm_free_ionode_p(ion);
                rm_free_nodecard_p(c);
                return 1;
            }
            // The I/O node by its own id: the list may hold "<card>-<id>".
            string ionName = i < ionodeList.size() ? ionodeList[i] : string("");
            // With "N04-J01" the dash is at position 3 and "J01" is used; a name without a dash is
            // used whole.
            const char *dash = strchr(ionName.chars(), '-');
            if (dash) ionName = string(dash + 1);
            set_text(ion, RM_IONodeID, ionName);
            dprintfx(D_FULLDEBUG, "VQ: PT: ION: Adding ION=%s to partition\n", ionName.chars());
            int oneIon = 1;
            rm_set_data_p(c, RM_NodeCardIONodeNum, &oneIon);
            rm_set_data_p(c, RM_NodeCardFirstIONode, ion);
            rm_free_ionode_p(ion);
            if (fail) {
                dprintfx(D_ALWAYS, "VQ: ERROR in %s: failure setting I/O node data for 16way partition\n",
                         fn);
                rm_free_nodecard_p(c);
                return 1;
            }
        }
        fail += set_text(c, RM_NodeCardID, nodeCardList[i]) != 0;
        fail += rm_set_data_p(rec, i == 0 ? RM_PartitionFirstNodeCard : RM_PartitionNextNodeCard, c) != 0;
        rm_free_nodecard_p(c);
        if (fail) {
            dprintfx(D_ALWAYS, "VQ: ERROR in %s: failure setting nodecard data\n", fn);
            return 1;
        }
    }
    return 0;
}

int cmVqPartition::addPartitionSwitches(rm_partition *rec) {
    const char *fn = __PRETTY_FUNCTION__;
    int fail = 0;
    int n = (int)switchList.size();
    fail += rm_set_data_p(rec, RM_PartitionSwitchNum, &n) != 0;
    for (int i = 0; i < n; ++i) {
        VqSwitch *sw = switchList[(size_t)i];
        rm_switch *s = nullptr;
        int rc = rm_new_switch_p(&s);
        if (rc != 0 || !s) {
            dprintfx(D_ALWAYS, "VQ: ERROR - Failed to allocate new rm_switch, rc=%d\n", rc);
            if (s) rm_free_switch_p(s);
            return 1;
        }
        fail += set_text(s, RM_SwitchID, sw->switchId) != 0;
        int conns = (int)sw->portConnections.size();
        fail += rm_set_data_p(s, RM_SwitchConnNum, &conns) != 0;
        for (int k = 0; k < conns; ++k) {
            const VqPortConnection *c = sw->portConnections[(size_t)k];
            // One connection within the switch. The pair lives on the stack for one turn of the
            // loop, and its ports are translated from the scheduler's numbering to the library's.
            rm_connection pair;
            pair.to_port = VqPort_t_to_rm((vq_port_t)c->toPort);
            pair.from_port = VqPort_t_to_rm((vq_port_t)c->fromPort);
            pair.partition_id = nullptr;
            pair.partition_state = 0;
            fail += rm_set_data_p(s, k == 0 ? RM_SwitchFirstConnection : RM_SwitchNextConnection, &pair) != 0;
        }
        fail += rm_set_data_p(rec, i == 0 ? RM_PartitionFirstSwitch : RM_PartitionNextSwitch, s) != 0;
        rm_free_switch_p(s);
        if (fail) {
            dprintfx(D_ALWAYS, "VQ: ERROR in %s: failure setting switch data\n", fn);
            return 1;
        }
    }
    return 0;
}

// ---- components from the wirings ---------------------------------------------------------

void cmVqPartition::updateSwitches(cmVqWire *in, cmVqWire *out) {
    // The first wire must end at a switch and the second must start at one. A null wire, or an end
    // at a base partition, adds nothing, so callers may pass gaps in a wire table.
    if (!in || !out || in->isToBP() || out->isFromBP()) return;
    cmVqSwitch *at = static_cast<cmVqSwitch *>(in->toEnd);
    if (!at) return;
    VqSwitch *sw = nullptr;
    // Switches are matched by id, so several wire pairs through one switch collect their
    // connections in a single entry.
    for (VqSwitch *s : switchList)
        if (s->switchId == at->switchId) sw = s;
    if (!sw) {
        cmVqSwitch *fresh = new cmVqSwitch();
        fresh->switchId = at->switchId;
        fresh->bpId = at->bpId;
        fresh->dimension = at->dimension;
        switchList.push_back(fresh);
        sw = fresh;
    }
    // A connection is seen from inside the switch: it begins at the port where the incoming wire
    // arrives and ends at the port where the outgoing wire leaves. That is why fromPort takes
    // in->toPort and toPort takes out->fromPort.
    VqPortConnection *c = new VqPortConnection();
    c->fromPort = in->toPort;
    c->toPort = out->fromPort;
    sw->portConnections.push_back(c);
}

namespace {

// Turns a mask into ascending coordinates: the bits 0, 1, 1, 0 give {1, 2}.
std::vector<int> set_positions(const VqBits &mask) {
    std::vector<int> out;
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) out.push_back((int)i);
    return out;
}

}  // namespace

// Fills the lists that addPartition later sends. It appends and clears nothing, so it belongs on a
// partition whose lists are still empty; a second call would enter the wires and connections
// again.
void cmVqPartition::setWiring(cmVqWiring &wx, cmVqWiring &wy, cmVqWiring &wz, bool extraSplitWires) {
    if (!machine) return;
    std::vector<int> xs = set_positions(wx.bp_mask), ys = set_positions(wy.bp_mask),
                     zs = set_positions(wz.bp_mask);
    dprintfx(D_FULLDEBUG, "VQ: cmVqPartition::setWiring() wiringX = %s\n", wx.toString(false).chars());
    dprintfx(D_FULLDEBUG, "VQ: cmVqPartition::setWiring() wiringY = %s\n", wy.toString(false).chars());
    dprintfx(D_FULLDEBUG, "VQ: cmVqPartition::setWiring() wiringZ = %s\n", wz.toString(false).chars());
    const int X = machine->sizeInBPs.x(), Y = machine->sizeInBPs.y();
    for (int x : xs)
        for (int y : ys)
            for (int z : zs) {
                // x runs fastest, then y, then z. With X = 4 and Y = 2, the position (1, 1, 1) is
                // entry 1 + 4 * (1 + 2 * 1) = 13.
                cmVqBP *b = machine->BPs ? machine->BPs[x + X * (y + Y * z)] : nullptr;
                if (!b) continue;
                partitionBPs.push_back(b);
                bpList.insert(b->bpId);
            }
    // Lays one line of wires. Neighbours in the order meet in a switch: {0, 3, 5} connects 0 with
    // 3 and 3 with 5. The last is not joined to the first, so the order itself must say all that
    // is to be connected. Indices outside the table are passed over.
    auto line = [&](std::vector<cmVqWire *> &wires, const std::vector<int> &order) {
        for (size_t k = 0; k + 1 < order.size(); ++k) {
            const int a = order[k], c = order[k + 1];
            if (a < 0 || c < 0 || (size_t)a >= wires.size() || (size_t)c >= wires.size()) continue;
            updateSwitches(wires[(size_t)a], wires[(size_t)c]);
        }
        for (int i : order) {
            if (i < 0 || (size_t)i >= wires.size() || !wires[(size_t)i]) continue;
            partitionWires.push_back(wires[(size_t)i]);
            wireList.insert(wires[(size_t)i]->wireId);
        }
    };
    // The wires of a dimension are kept per line, so each is addressed by the two other
    // coordinates: Z by x and y, Y by x and z, X by y and z.
    if (machine->wireIndexToWire_Z)
        for (int x : xs)
            for (int y : ys) line(machine->wireIndexToWire_Z[x][y], wz.wireIndices);
    if (machine->wireIndexToWire_Y)
        for (int x : xs)
            for (int z : zs) line(machine->wireIndexToWire_Y[x][z], wy.wireIndices);
    // Only the X dimension can take extra split wires. The machine then works out a new order, and
    // the wiring's own one is dropped first so that the two do not mix.
    std::vector<int> xorder = wx.wireIndices;
    if (extraSplitWires) {
        xorder.clear();
        machine->wireOrderWithExtraSplitWires(wx, xs, &xorder);
    }
    if (machine->wireIndexToWire_X)
        for (int y : ys)
            for (int z : zs) line(machine->wireIndexToWire_X[y][z], xorder);
    for (VqSwitch *s : switchList) {
        dprintfx(D_NEGOTIATE, "VQ: cmVqPartition::setWiring() Switch id = %s bp_id = %s dim = %s\n",
                 s->switchId.chars(), s->bpId.chars(), enum_to_string((vq_switch_dimension_t)s->dimension));
        for (VqPortConnection *c : s->portConnections)
            dprintfx(D_FULLDEBUG, "VQ: cmVqPartition::setWiring()   connection: from=%s to=%s\n",
                     enum_to_string((vq_port_t)c->fromPort), enum_to_string((vq_port_t)c->toPort));
    }
}

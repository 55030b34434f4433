// The numbers of the object model: element and object type codes (CV_Type)
// and field codes (CV_Specification). Every program and every file of the
// system shares them; a number, once used on a stream or in a file, keeps
// its meaning for good. Add new codes here, never reuse a retired one.
//
// CV_Type covers three things that share one numbering: the element type
// written before every value on a stream (29 integer, 55 string array,
// 17 object ...), the sub-type of an object (30 job, 50 step, 6 machine ...)
// and the configuration stanza and list types (0 adapter, 4 feature list,
// 8 pool list ...).
//
// CV_Specification codes name the fields of objects. They are grouped by
// class in blocks of a thousand (25001.. machine, 40001.. step ...).
#ifndef CVAPI_OBJECTS_CVCODES_H
#define CVAPI_OBJECTS_CVCODES_H

// Fixes the integers that tell values, objects and fields apart on streams and in files, and
// declares two lookups that turn such a number into a trace name. A CV_Type number says what kind
// of value or object comes; a CV_Specification number says which field it is. Object sub-types
// also index the context factory's table: allocate_context(50) looks in slot 50, so a code outside
// 0 to 1023 can't be registered. Both enums rest on int, so a number read from a stream can be
// held even when no name matches it. The field list is written once, as a macro, and the second
// enum is generated from it.
enum CV_Type : int {
    // Configuration stanza and list types.
    CV_ADAPTER_STANZA = 0,
    // The numbers skip 1, 3 and 7 around here, and a gap is no proof that a number is free: 158,
    // which the factory's notes register for MetaResourceAllocation, is in use without a name in
    // this enum. Check beyond this list before filling a gap.
    CV_CLASS_STANZA = 2,
    // The two list types, 4 and 8, are distinct from the array element types 55 and 56. Code that
    // tests for a string array with 55 does not match a feature list.
    CV_FEATURE_LIST = 4,
    // Stanza codes lie in the same number range as the object sub-types and are not a separate
    // table: 5 here and 6 below would be neighbouring slots of the factory's one allocator array.
    CV_GROUP_STANZA = 5,
    // Since 6 has two uses, the place where it is met must decide: after an object element it is a
    // machine object, in the configuration a stanza. The machine's fields start at 25001, not
    // 6001. By the rule that field 25001 + n belongs to change bit n, CV_MACHINE_NAME is bit 0,
    // CV_MACHINE_CPUS (25010) is bit 9 and the last one, 25180, is bit 179.
    CV_MACHINE = 6,  // also the machine stanza
    // This is a type, while CV_MACHINE_POOL_LIST, 25056, is a field of a machine. Both enums are
    // unscoped and put their names into one scope, so a type and a field can't share a name; a
    // clash is a compile error.
    CV_POOL_LIST = 8,
    CV_USER_STANZA = 9,
    // Stanza types are not one range. A test for 0 to 9 misses this 143 and also takes in 6, which
    // can be a machine object, so compare with each code by name.
    CV_CLASS_USER_STANZA = 143,

    // Element types (the code written before every value).
    CV_CONTEXT = 17,      // object element; a sub-type follows
    // A second element code that announces an object. A reader that looks only for 17 would not
    // recognise a credential, so both codes need a case wherever one may come. A credential's own
    // fields start at 18001; CV_JOB_CREDENTIAL, 22027, and CV_CKPTP_CREDENTIAL, 83024, are fields
    // of other records named for one.
    CV_CREDENTIAL = 18,   // object element of the credential; a sub-type follows
    // A kind of its own: a switch that handles numbers by the cases 27, 29 and 38 does not match
    // an expression result.
    CV_EXPR_RESULT = 21,  // expression result that passes eval_c
    // The name says float but the value is a double. Receive it in a double: a float is narrower,
    // so it would lose digits, and a float's address handed to code that stores a double would be
    // overrun.
    CV_FLOAT = 27,        // double
    // A 29 by itself does not tell whether a lone integer or a member of an array follows; the
    // reader has to know whether it is inside a value announced by 56.
    CV_INTEGER = 29,      // int; also the member type of integer arrays
    // The thousands of a field code are not a type code. CV_TASK_NAME is 37001, yet 37 is the
    // string element and the task's type is 45; dividing a field code by 1000 to get its class
    // gives wrong answers.
    CV_STRING = 37,
    // Needed for values beyond an int: with 32 bits an int ends at 2147483647, so 3000000000 must
    // go as this type. The element code precedes the value, so when a field changes from 29 to 38
    // a reader that accepts only 29 no longer matches it; writer and reader must change together.
    CV_INT64 = 38,
    // Says that there is no value, which differs from an integer 0 or an empty string. Don't use
    // type code 0 for "none": 0 is CV_ADAPTER_STANZA, so a zeroed type variable names a real type.
    CV_NULL = 39,  // no value
    // Element types are scattered among object sub-types: 17, 18, 21, 27, 29, 37, 38, 39, 55 and
    // 56. A range test from 17 to 56 would also take in CV_JOB, 30, and CV_STEP, 50, so list the
    // codes one by one.
    CV_STRING_ARRAY = 55,
    // The enum has no array type for doubles or 64-bit integers; 27 and 38 stand for single
    // values. A list of large numbers therefore does not fit this code, whose members are plain
    // ints.
    CV_INT_ARRAY = 56,

    // Object sub-types.
    CV_CANCEL_PARMS = 15,
    // Lies between the element codes 27 and 29, so object sub-types do not begin above the element
    // types. The field codes from 28001 are those of consumable resources, whose type is 62, and
    // not of this record.
    CV_HOLD_PARMS = 28,
    // The job's field codes begin at 22001, so neither number can be worked out from the other. A
    // daemon may install an allocation hook that makes its own Job subclass for decoded jobs, so
    // code that meets a 30 must not count on the library's plain class.
    CV_JOB = 30,
    // Here type and field block happen to agree, 36 and 36001 to 36006. That holds for some types
    // only: the step is 50 with fields from 40001, the task 45 with fields from 37001.
    CV_NODE = 36,
    // Follows CV_JOB directly but names a parameter record, not a kind of job. Nearness of numbers
    // means no kinship in this enum, so test a type for equality and not by range.
    CV_FAVORUSER_PARMS = 31,
    // The command records take their name lists from the query's field codes 43002, 43004, 43006
    // and 43007. A field code alone thus does not show which record it stands in; the sub-type, 32
    // here against 31 above, does.
    CV_FAVORJOB_PARMS = 32,
    // Field codes from 42001 belong to the step variables, whose type is 44. A trace that shows
    // 42001 is about CV_SV_CLASS, not about this record.
    CV_PRIO_PARMS = 42,
    // The query's own fields are 43001 to 43018, but its base, CmdParms, has a block at 90001. An
    // object of this type can therefore carry codes from both blocks, and a decoder limited to the
    // 43 thousands would leave out the inherited ones, such as CV_CMD_PARMS_USER, 90002.
    CV_QUERY_PARMS = 43,
    // This name is the type; the step's field is CV_STEP_STEP_VARS, 40005. Both convert to int
    // without complaint, so using one for the other compiles and then matches nothing. The
    // variables' own fields run from 42001 to 42075, while 44001 starts the limits.
    CV_STEP_VARS = 44,
    // Three numbers to keep apart: 45 is the task's type, 37001 its first field, and 45001 is
    // CV_ENV_REF_INDEX, a field that goes with type 49.
    CV_TASK = 45,
    // A limit's fields are 44001 to 44003: resource, hard and soft. The number 47001 looks as if
    // it belonged here but is CV_USER_STEP_DATA_VALUE.
    CV_LIMIT = 47,
    // A type of its own that a test for CV_LIMIT does not catch. The factory keeps a separate slot
    // for each number, so registering an allocator for 47 does nothing for 48: without its own,
    // allocate_context(48) returns null.
    CV_PROCESS_LIMIT = 48,
    // CV_SV_ENV_REF, 42009, is the field among the step variables and 49 is the type. The one
    // field code named for the record itself is an index, 45001; CV_SV_ENVIRONMENT, 42065, is a
    // different step variable.
    CV_ENV_REF = 49,
    // Step fields run from 40001 to 40750 with gaps, and the list is not in numeric order: 40440
    // to 40442 stand between 40174 and 40175. Search the whole list before taking a new number.
    // Codes 40321 to 40324 lie inside the step's range but are named for the switch table, type
    // 181.
    CV_STEP = 50,
    // Each axis has its own field code, so a size is read by code and not by position: 4 by 2 by 1
    // is 4 under 46001, 2 under 46002 and 1 under 46003.
    CV_SIZE3D = 51,
    // The record's fields drop part of its name: they are CV_USER_STEP_DATA_VALUE, 47001, and
    // CV_USER_STEP_DATA_TEXT, 47002. A search for the type's full name does not find them, nor the
    // step variable CV_SV_USER_STEP_DATA, 42064.
    CV_USER_SPECIFIED_STEP_DATA = 53,
    // A block of a thousand may serve two types. CV_MCLUSTER_NAME is 41001, and the codes from
    // 41501 in the same thousand are those of CV_CLUSTER_ATTRIBUTE, so new fields here must stay
    // below 41501.
    CV_MCLUSTER = 75,
    // Goes with type 75: that one names a cluster, this one holds a step's data for it, in fields
    // 41501 to 41506. The framing codes around lists, 2001 to 2003 and 5001 to 5004, belong to the
    // list templates and to neither record.
    CV_CLUSTER_ATTRIBUTE = 76,
    // Fields 83001 to 83010 belong to this record. The codes 83020 to 83024 in the same block are
    // added by the type 85 record, so they are not to be expected in an 83.
    CV_CKPT_PARMS = 83,
    // Give each enumerator an explicit number. A bare name placed after this one would become 85,
    // the number of CV_SAVOPLEX_CKPT_PARMS, and the compiler accepts two names with one value in
    // an enum.
    CV_CKPT_UPDATE_DATA = 84,
    // Has no block at 85001: it carries the ten codes 83001 to 83010 of CkptParms and five of its
    // own from 83020. A further field of the base has to fit into 83011 to 83019 to keep clear of
    // those five.
    CV_SAVOPLEX_CKPT_PARMS = 85,
    // Fields are 58001 to 58015. Three of them, 58011 to 58013, are named for usage records, whose
    // types are 65 and 59; where those come as objects, a decoder without a target needs
    // allocators for these types too, since the one for 58 does not cover them.
    CV_STATUS = 58,
    // Starter, job and event usage are fields 59001 to 59003. An event record has a starter and
    // job pair as well, but under 66004 and 66005, so the two classes can't share their field
    // cases.
    CV_DISPATCH_USAGE = 59,
    // Times are split into seconds and microseconds under two codes: 2.5 seconds of user time is 2
    // in 65001 and 500000 in 65002. Adding up only the seconds fields drops the fractions, and a
    // sum of microseconds that reaches 1000000 must carry into the seconds.
    CV_RUSAGE = 65,
    CV_EVENT_USAGE = 66,
    // Fields are 69001 and 69002. CV_MACHINE_STATUS_TIME looks like a third but is 25171, in the
    // block of CV_MACHINE; when prefix and number disagree, the number tells the block.
    CV_MACHINE_STATUS = 69,
    // Request and answer have unrelated numbers: 86 for the modify order, CV_MODIFY_RETURN_DATA,
    // 240, for the answer of another cluster. No fixed offset leads from one to the other.
    CV_MODIFY_PARMS = 86,
    // Its fields, 91102 to 91108, follow straight on CV_CMD_MODIFY_TYPES and CV_CMD_MODIFY_VALUE,
    // 91100 and 91101. A further modify field therefore can't take the next number, as 91102 is
    // the step to start.
    CV_START_PARMS = 87,
    CV_CVPREEMPT_PARMS = 89,
    // The enum has no type for unbinding; CV_CMD_UNBIND, 91008, is a field code. From here on the
    // numbers are out of order, with 114 and 119 ahead of 116, so look through the whole enum to
    // see whether a number is taken.
    CV_CVBIND_PARMS = 114,
    // Which operation is meant is a field, CV_CTL_OPERATION, 91300, and not part of the type.
    // Another operation thus needs a new value there and no new type code.
    CV_CTL_PARMS = 119,
    // The record that a cluster query shows, with fields 116001 to 116015. Other types also speak
    // of clusters and are not interchangeable with it: 75 and 76 for a multi-cluster set, 179 for
    // its settings and 230 for a remote job.
    CV_CLUSTER_RECORD = 116,
    // Has fields for total and available, 117002 and 117003, while CV_RESOURCE has total and used,
    // 28002 and 28005. The last number means opposite things in the two, so they need separate
    // arithmetic.
    CV_FLOATING_RESOURCE = 117,
    // The fields come in two stretches: 100001 to 100044, with gaps, and 100120 to 100127 for what
    // the query shows besides. A loop or range test that stops at 100044 misses the second.
    CV_RESERVATION = 100,
    // Several records share the 92 thousands: the remote origin from 92050, this request from
    // 92150 to 92168, removal from 92350 and change from 92500. A new field here has to stay below
    // 92350.
    CV_MAKE_RESERVATION_PARMS = 104,
    // Some fields come in pairs of a type and a value, such as 92501 and 92502 for the start time
    // or 92503 and 92504 for the duration. The make request has a single code for each of these,
    // 92150 and 92151, so its codes can't be used in a change.
    CV_CHANGE_RESERVATION_PARMS = 105,
    // Its codes 92350 to 92356 stand after the change request's in the list, although 92500 is the
    // higher number. The last entry of a group is thus no guide to the next free number.
    CV_REMOVE_RESERVATION_PARMS = 106,
    // The block of 123 holds a second group: 123101 is CV_MCM_MANAGER_MCM, yet the enum has no
    // type for an MCM manager. A new processor field must keep clear of both 123001 to 123003 and
    // 123101.
    CV_CPU_MANAGER = 123,
    // An MCM has two identifying fields, CV_MCM_ID, 125001, and CV_MCM_PHYSICAL_ID, 125002. When
    // looking one up, compare the same field on both sides, since nothing here says that the two
    // are equal.
    CV_MCM = 125,
    // The VQ types are 129 to 133, 135, 136 and also 155. A range test from 129 to 136 misses the
    // I/O node at 155 and takes in 134, which has no name here.
    CV_VQ_BP = 129,
    // Not a variant of CV_MACHINE, 6: it has its own fields, 130001 to 130014, and the change-bit
    // rule of the 25001 block does not apply to it. Fields 130010 to 130013 are named for a BP, a
    // switch, a wire and a partition; where those come as objects, a decoder without targets needs
    // allocators for 129, 131, 133 and 135 as well.
    CV_VQ_MACHINE = 130,
    // The 132 that seems to be left out after this line is taken: it is CV_VQ_PORT_CONNECTION,
    // further down. CV_VQ_SWITCH_CONNECTION, 131005, is the switch's field and not that type.
    CV_VQ_SWITCH = 131,
    // Each end of a wire is a component and a port: 133003 and 133004 for the start, 133005 and
    // 133006 for the end. Exchange the pairs as a whole or not at all, or a port is attached to
    // the wrong component.
    CV_VQ_WIRE = 133,
    // The state of a partition has a separate field code in each record that mentions one: 135003
    // here, 129011 in a BP, 136006 in a node card, 155004 in an I/O node and 40511 in a step. A
    // case for one of them does not cover the others.
    CV_VQ_PARTITION = 135,
    // Named as a field in two other records, 129012 in a BP and 135023 in a partition, and with a
    // field for I/O nodes of its own, 136007. A change to this record can therefore affect how all
    // three nest.
    CV_VQ_NODE_CARD = 136,
    // Fields are 28001 to 28005 and have nothing to do with CV_HOLD_PARMS, 28. Total and initial
    // are separate fields, 28002 and 28003, so do not fill one from the other without checking
    // what the class does.
    CV_RESOURCE = 62,
    // Has only a name and an amount, 29001 and 29002, so a requirement is matched to its resource
    // by name and not by a number. Node and task each have a field for it, 36006 and 37004.
    CV_RESOURCE_REQ = 63,
    // Its fields begin with CV_USAGE_, 38001 to 38006. A search for the type's own name finds
    // CV_NODE_MACHINE_USAGE_ENTRY, 36005, which is a field of the node.
    CV_NODE_MACHINE_USAGE = 64,
    // Adapters appear under several types, among them 67, 92 and 99, while the list has one block
    // of adapter fields, from 26001. Code that compares only with 92 does not match a switch
    // adapter or a striped one.
    CV_SWITCH_ADAPTER = 67,
    // Next to 67 in number, but a usage and not an adapter, with its own block 27001 to 27014. The
    // adapter's name is 26001 and the name in a usage 27001; the two are separate codes.
    CV_ADAPTER_USAGE = 68,
    // The object type, as against CV_ADAPTER_STANZA, 0, which is the configuration entry. Its
    // fields start at 26001; codes such as 92050 belong to forwarded requests and not to type 92.
    CV_ADAPTER = 92,
    // No fixed offset leads from a member type to its manager: the adapter is 92 and its manager
    // 95, but the core is 154 and its manager 153.
    CV_ADAPTER_MANAGER = 95,
    CV_STRIPED_ADAPTER = 99,
    // One field is named for it, CV_PCORE_MANAGER_CORE, 153001. The CPUs are listed a level lower,
    // in the core's CV_PCORE_CPUS, 154002, so finding them means going through the cores.
    CV_PCORE_MANAGER = 153,
    CV_PCORE = 154,
    // Follows the core types by number but is grouped with the VQ records in the field list. A BP
    // has just a count of I/O nodes, 129008, whereas a node card has a field named for the node
    // itself, 136007.
    CV_VQ_IO_NODE = 155,
    // Two field groups carry this prefix: 149001 to 149003, and the buffers 111004 and 111005,
    // which lie in another block. Look at both before adding a field.
    CV_JOB_START_ORDER = 149,
    // The command itself is a field, CV_HIER_JOB_CMD_CODE, 150002, so another command needs no new
    // type. A dispatch time, 150003, goes with it, and the step has one of its own, 40003; the two
    // let a receiver match the command to a particular dispatch.
    CV_HIER_JOB_CMD = 150,
    // Despite its name the record has codes for the step and the host too, 151001 and 151003. A
    // port number means something only together with its host, so the fields belong together.
    CV_HIER_MASTER_PORT = 151,
    // Not 170 and 171: the negotiator makes its meta responses from those.
    CV_CLUSTER_INFO = 230,
    // The fields stay in the 171 thousands, from CV_RD_RC, 171001, just as those of type 230 start
    // at 170001. Only the sub-types had to keep off 170 and 171, because field codes are a
    // separate numbering. Don't move the fields to match 231: that would change the numbers on the
    // stream.
    CV_RETURN_DATA = 231,
    // Its two fields, 91210 and 91211, are apart in the list, with the forwarded request's codes
    // between them. Check both spots before adding a third.
    CV_MOVE_JOB_PARMS = 178,
    // Fills the place between 131 and 133. A connection runs from one port to another, 132001 to
    // 132002, and the switch names it in field 131005.
    CV_VQ_PORT_CONNECTION = 132,
    // Settings of a cluster, as against its plain entry, type 75. Include and exclude lists have
    // adjacent codes, such as 179006 and 179007 for users; exchanging a pair turns its meaning
    // round. CV_MCS_MAIN_SCALE_ACROSS, 179016, is the highest number in the field list.
    CV_MCLUSTER_SETTINGS = 179,
    // Its own fields are 92050 to 92058, but other records name it by different codes: 90006 in
    // the command parameters, 83010 in a checkpoint order and 84016 in a checkpoint record. The
    // code depends on the record that holds it.
    CV_REMOTE_CMD_PARMS = 182,
    // Answers to commands of another cluster (ReturnData.h).
    CV_MODIFY_RETURN_DATA = 240,
    // The answers draw on one block of fields, 171001 to 171021, whatever their sub-type. A field
    // code therefore does not show which kind of answer it came in; only the sub-type does.
    CV_QMACHINE_RETURN_DATA = 241,
    // 242 is the answer that wraps a result, while the cluster's record has a type of its own,
    // 116. Code that unpacks an answer meets two numbers and must not expect the outer one again
    // inside.
    CV_QCLUSTER_RETURN_DATA = 242,
    // One letter away from CV_QCLUSTER_RETURN_DATA. This one goes with the multi-cluster query,
    // whose settings record is type 179 and not 116.
    CV_QMCLUSTER_RETURN_DATA = 243,
    // Stands for the answer as a whole; the VQ records have their own types, from 129 to 136 and
    // 155, and none of them can be derived from 244.
    CV_QVQ_RETURN_DATA = 244,
    // The answer to a job query, not a job: the type of a job is still 30. What a query adds to a
    // step beyond its own fields has codes from 40160 on, in the step's block.
    CV_QJOB_RETURN_DATA = 245,
    // Classes have no object type here, since CV_CLASS_STANZA, 2, is a configuration type. The
    // answer block has separate codes for class names, maximum slots, free slots and constraints
    // instead, 171015 to 171018.
    CV_QCLASS_RETURN_DATA = 246,
    // Stands outside the row 240 to 246, so a range test for answers misses it. It is the highest
    // type code here and still fits the factory's table, which ends at 1023; a code of 1024 would
    // make add_context_allocator return 0.
    CV_MOVE_RETURN_DATA = 360,
    // Its fields, 40321 to 40324, lie in the step's block right after CV_STEP_SWITCH_TABLES,
    // 40320. The last name in this enum is not the largest number, so it can't serve as the end of
    // a loop over types.
    CV_SWITCH_TABLE = 181,
};

// Field codes. The X-macro gives each code its name for traces
// (specification_to_string).
#define CV_SPECIFICATION_LIST(X)                                      \
    /* End of an object's fields on a stream (not a field). */        \
    X(CV_END_OF_OBJECT, 0)                                            \
    /* Framing of the list templates. */                              \
    X(CV_ATTRIBUTED_LIST_ELEMENTS, 2001)                              \
    X(CV_ATTRIBUTED_LIST_UPDATE_MODE, 2002)                           \
    X(CV_ATTRIBUTED_LIST_LOCATE, 2003)                                \
    X(CV_END_OF_RECORDS, 4001)                                        \
    X(CV_CONTEXT_LIST_ELEMENTS, 5001)                                 \
    X(CV_CONTEXT_LIST_UPDATE_MODE, 5002)                              \
    X(CV_CONTEXT_LIST_DELETE, 5003)                                   \
    X(CV_CONTEXT_LIST_LOCATE, 5004)                                   \
    X(CV_SCHEDULER_TYPE, 17038)                                       \
    X(CV_PREEMPTION_SUPPORT, 17080)                                   \
    /* Credential. */                                                 \
    X(CV_CRED_USER_NAME, 18001)                                       \
    X(CV_CRED_UID, 18002)                                             \
    X(CV_CRED_GID, 18003)                                             \
    X(CV_CRED_GROUP_NAME, 18004)                                      \
    X(CV_CRED_GROUPS, 18005)                                          \
    X(CV_CRED_FLAGS, 18006)                                           \
    /* Job. */                                                        \
    X(CV_JOB_ID, 22001)                                               \
    X(CV_JOB_NAME, 22003)                                             \
    X(CV_JOB_STEP, 22014)                                             \
    X(CV_JOB_CLUSTER_FILE_FLAGS, 22022)                               \
    X(CV_JOB_MOVESPOOL_STEP_COUNT, 22024)                             \
    X(CV_JOB_KIND, 22025)                                             \
    X(CV_JOB_SUBMIT_HOST, 22026)                                      \
    X(CV_JOB_CREDENTIAL, 22027)                                       \
    X(CV_JOB_NUMBER, 22041)                                           \
    X(CV_JOB_OWNER, 22042)                                            \
    X(CV_JOB_SCHEDD_HOST, 22043)                                      \
    X(CV_JOB_API, 22044)                                              \
    X(CV_JOB_REPLY_PORT, 22045)                                       \
    X(CV_JOB_EXECUTABLES, 22046)                                      \
    X(CV_JOB_QUEUE_DATE, 22047)                                       \
    X(CV_JOB_ARRIVAL_STEP_COUNT, 22048)                               \
    X(CV_JOB_CMD_FILE, 22049)                                         \
    X(CV_JOB_CLUSTER_INFO, 22050)                                     \
    X(CV_JOB_CLUSTER_INPUT_FILES, 22051)                              \
    X(CV_JOB_TERMINATE_REASON, 22052)                                 \
    X(CV_JOB_CLUSTER_OUTPUT_FILES, 22053)                             \
    /* Machine (25001 + n is the attribute of change bit n). */       \
    X(CV_MACHINE_NAME, 25001)                                         \
    X(CV_MACHINE_ADAPTER_LIST, 25003)                                 \
    X(CV_MACHINE_ARCHITECTURE, 25006)                                 \
    X(CV_MACHINE_CPUS, 25010)                                         \
    X(CV_MACHINE_CUSTOM_METRIC, 25012)                                \
    X(CV_MACHINE_DISK, 25014)                                         \
    X(CV_MACHINE_FEATURE_LIST, 25016)                                 \
    X(CV_MACHINE_KEYBOARD_IDLE, 25029)                                \
    X(CV_MACHINE_LOAD_AVERAGE, 25031)                                 \
    X(CV_MACHINE_LEVEL, 25033)                                        \
    X(CV_MACHINE_RUNPOLICY, 25034)                                    \
    X(CV_MACHINE_MACHINE_SPEED, 25035)                                \
    X(CV_MACHINE_TMP, 25037)                                          \
    X(CV_MACHINE_MASTER_NODE_EXCLUSIVE, 25041)                        \
    X(CV_MACHINE_OPSYS, 25054)                                        \
    X(CV_MACHINE_POOL_LIST, 25056)                                    \
    X(CV_MACHINE_REAL_MEMORY, 25059)                                  \
    X(CV_MACHINE_SCHEDD_RUNNING, 25064)                               \
    X(CV_MACHINE_SCHEDD_PENDING, 25065)                               \
    X(CV_MACHINE_SCHEDD_STARTING, 25066)                              \
    X(CV_MACHINE_SCHEDD_IDLE, 25067)                                  \
    X(CV_MACHINE_SCHEDD_UNEXPANDED, 25068)                            \
    X(CV_MACHINE_SCHEDD_HELD, 25069)                                  \
    X(CV_MACHINE_SCHEDD_REMOVED, 25070)                               \
    X(CV_MACHINE_SCHEDD_REMOVE_PENDING, 25071)                        \
    X(CV_MACHINE_SCHEDD_COMPLETED, 25072)                             \
    X(CV_MACHINE_SCHEDD_NOTRUN, 25073)                                \
    X(CV_MACHINE_SCHEDD_RUNS_HERE, 25074)                             \
    X(CV_MACHINE_SCHEDD_STATE, 25075)                                 \
    X(CV_MACHINE_SCHEDD_TOTAL_JOBS, 25076)                            \
    X(CV_MACHINE_STARTD_CONFIGTIME, 25083)                            \
    X(CV_MACHINE_STARTD_RUNNING, 25086)                               \
    X(CV_MACHINE_STARTD_RUNS_HERE, 25087)                             \
    X(CV_MACHINE_STARTD_CVVERSION, 25088)                             \
    X(CV_MACHINE_STARTD_CKPTVERSION, 25089)                           \
    X(CV_MACHINE_STARTD_ENTEREDSTATE, 25090)                          \
    X(CV_MACHINE_STARTD_STATE, 25091)                                 \
    X(CV_MACHINE_SUBNET, 25098)                                       \
    X(CV_MACHINE_SWAP_SPACE, 25099)                                   \
    X(CV_MACHINE_STEP_LIST, 25100)                                    \
    X(CV_MACHINE_PAGES_PAGED_IN, 25116)                               \
    X(CV_MACHINE_PAGES_PAGED_OUT, 25117)                              \
    X(CV_MACHINE_PAGES_FREED, 25118)                                  \
    X(CV_MACHINE_PAGES_SCANNED, 25119)                                \
    X(CV_MACHINE_FREE_REAL_MEMORY, 25120)                             \
    X(CV_MACHINE_HIERARCHICAL_LEVEL_DELAY, 25132)                     \
    X(CV_MACHINE_LARGE_PAGE_SIZE, 25134)                              \
    X(CV_MACHINE_LARGE_PAGE_COUNT, 25135)                             \
    X(CV_MACHINE_LARGE_PAGE_FREE, 25136)                              \
    X(CV_MACHINE_LARGE_PAGE_REAL_MEMORY, 25137)                       \
    X(CV_MACHINE_TOTAL_REAL_MEMORY, 25138)                            \
    X(CV_MACHINE_STARTD_MICROSEC_TIME, 25149)                         \
    X(CV_MACHINE_RDMA_COUNT, 25150)                                   \
    X(CV_MACHINE_RESERVATION_LIST, 25154)                             \
    X(CV_MACHINE_AVAILABLE_CPUS, 25155)                               \
    X(CV_MACHINE_MCM_LIST, 25156)                                     \
    X(CV_MACHINE_MACH_OPERATING_SYSTEM, 25159)                        \
    X(CV_MACHINE_SMT, 25162)                                          \
    X(CV_MACHINE_SMT_STATE, 25163)                                    \
    X(CV_MACHINE_PROCESSOR_CORES, 25164)                              \
    X(CV_MACHINE_RESOURCE_LIST, 25165)                                \
    X(CV_MACHINE_SCHEDD_AVAILABILITY, 25170)                          \
    X(CV_MACHINE_STATUS_TIME, 25171)                                  \
    X(CV_MACHINE_MACHINE_MODE, 25172)                                 \
    X(CV_MACHINE_POWER_POLICY, 25173)                                 \
    X(CV_MACHINE_POWER_MODE, 25174)                                   \
    X(CV_MACHINE_RESERVATION_PERMITTED, 25175)                        \
    X(CV_MACHINE_SUSPEND_EXPR, 25176)                                 \
    X(CV_MACHINE_CONTINUE_EXPR, 25177)                                \
    X(CV_MACHINE_VACATE_EXPR, 25178)                                  \
    X(CV_MACHINE_KILL_EXPR, 25179)                                    \
    X(CV_MACHINE_PRESTARTED_STARTERS, 25180)                          \
    /* Node and task. */                                              \
    X(CV_NODE_NAME, 36001)                                            \
    X(CV_NODE_MIN_INSTANCES, 36002)                                   \
    X(CV_NODE_MAX_INSTANCES, 36003)                                   \
    X(CV_NODE_TASK, 36004)                                            \
    X(CV_NODE_MACHINE_USAGE_ENTRY, 36005)                             \
    X(CV_NODE_RESOURCE_REQ, 36006)                                    \
    X(CV_TASK_NAME, 37001)                                            \
    X(CV_TASK_TYPE, 37002)                                            \
    X(CV_TASK_NUM_TASKS, 37003)                                       \
    X(CV_TASK_RESOURCE_REQ, 37004)                                    \
    X(CV_TASK_EXECUTABLE, 37005)                                      \
    X(CV_TASK_ARGUMENTS, 37006)                                       \
    X(CV_TASK_DSTG_NODE, 37007)                                       \
    /* Node machine usage. */                                         \
    X(CV_USAGE_MACHINE_NAME, 38001)                                   \
    X(CV_USAGE_COUNT, 38002)                                          \
    X(CV_USAGE_ADAPTER_USAGE, 38003)                                  \
    X(CV_USAGE_CPU_SET, 38004)                                        \
    X(CV_USAGE_ZUK_VIRTUAL_IP, 38005)                                 \
    X(CV_USAGE_SMT_STATE, 38006)                                      \
    /* Adapters and adapter usages. */                                \
    X(CV_ADAPTER_NAME, 26001)                                         \
    X(CV_ADAPTER_NETWORK_TYPE, 26002)                                 \
    X(CV_ADAPTER_INTERFACE_ADDRESS, 26003)                            \
    X(CV_ADAPTER_READY, 26004)                                        \
    X(CV_ADAPTER_NETWORK_ID, 26005)                                   \
    X(CV_ADAPTER_ID, 26006)                                           \
    X(CV_ADAPTER_TOTAL_WINDOWS, 26007)                                \
    X(CV_ADAPTER_CONNECTIVITY, 26008)                                 \
    X(CV_ADAPTER_MEMBER, 26009)                                       \
    X(CV_ADAPTER_USAGE_NAME, 27001)                                   \
    X(CV_ADAPTER_USAGE_PROTOCOL, 27002)                               \
    X(CV_ADAPTER_USAGE_MODE, 27003)                                   \
    X(CV_ADAPTER_USAGE_EXCLUSIVE, 27004)                              \
    X(CV_ADAPTER_USAGE_WINDOW, 27005)                                 \
    X(CV_ADAPTER_USAGE_MPL, 27006)                                    \
    X(CV_ADAPTER_USAGE_WINDOW_MEMORY, 27007)                          \
    X(CV_ADAPTER_USAGE_INSTANCE, 27008)                               \
    X(CV_ADAPTER_USAGE_OWNER, 27009)                                  \
    X(CV_ADAPTER_USAGE_INTERFACE_ADDRESS, 27010)                      \
    X(CV_ADAPTER_USAGE_INTERFACE_NETMASK, 27011)                      \
    X(CV_ADAPTER_USAGE_VIRTUAL_ADDRESS, 27012)                        \
    X(CV_ADAPTER_USAGE_NETWORK_ID, 27013)                             \
    X(CV_ADAPTER_USAGE_ADAPTER_ID, 27014)                             \
    /* Consumable resources and requirements. */                      \
    X(CV_RESOURCE_NAME, 28001)                                        \
    X(CV_RESOURCE_TOTAL, 28002)                                       \
    X(CV_RESOURCE_INITIAL, 28003)                                     \
    X(CV_RESOURCE_KIND, 28004)                                        \
    X(CV_RESOURCE_USED, 28005)                                        \
    X(CV_RESOURCE_REQ_NAME, 29001)                                    \
    X(CV_RESOURCE_REQ_AMOUNT, 29002)                                  \
    /* Step. */                                                       \
    X(CV_STEP_ID, 40001)                                              \
    X(CV_STEP_NUMBER, 40002)                                          \
    X(CV_STEP_DISPATCH_TIME, 40003)                                   \
    X(CV_STEP_NODE, 40004)                                            \
    X(CV_STEP_STEP_VARS, 40005)                                       \
    X(CV_STEP_STATE, 40006)                                           \
    X(CV_STEP_NAME, 40007)                                            \
    X(CV_STEP_UMASK, 40008)                                           \
    X(CV_STEP_PREEMPT_WAIT_LIST, 40078)                               \
    X(CV_STEP_QUEUE_POSITION, 40114)                                  \
    X(CV_STEP_QUEUE_POSITION_2, 40115)                                \
    X(CV_STEP_CLUSTER_LIST, 40120)                                    \
    X(CV_STEP_CLUSTER_ATTRIBUTED_LIST, 40121)                         \
    X(CV_STEP_SCALE_ACROSS_MACHINES, 40123)                           \
    X(CV_STEP_SCALE_ACROSS_TASKS, 40124)                              \
    X(CV_STEP_CLUSTER_ATTRIBUTES, 40126)                              \
    X(CV_STEP_MACHINE_STATUS, 40130)                                  \
    X(CV_STEP_JOB_KEY, 40131)                                         \
    X(CV_STEP_TYPE, 40132)                                            \
    X(CV_STEP_TRACKER, 40133)                                         \
    X(CV_STEP_TRACKER_ARGS, 40134)                                    \
    X(CV_STEP_UE_PROLOG_CONFIGURED, 40135)                            \
    X(CV_STEP_CKPT_JOB_ID, 40230)                                     \
    X(CV_STEP_GOOD_CKPT_TIME, 40231)                                  \
    X(CV_STEP_PREV_STATE, 40150)                                      \
    X(CV_STEP_STATE_CHANGE_TIME, 40151)                               \
    X(CV_STEP_FLAGS, 40152)                                           \
    X(CV_STEP_HOLD_TIMES, 40153)                                      \
    /* What a job query answers of a step beyond its own fields */    \
    /* (the daemons' values; WIRE_FORM.md "Job query answers"). */    \
    X(CV_STEP_Q_SYSPRIO, 40160)                                       \
    X(CV_STEP_PREV_Q_SYSPRIO, 40161)                                  \
    X(CV_STEP_SYSPRIO, 40162)                                         \
    X(CV_STEP_CLASS_SYSPRIO, 40163)                                   \
    X(CV_STEP_GROUP_SYSPRIO, 40164)                                   \
    X(CV_STEP_USER_SYSPRIO, 40165)                                    \
    X(CV_STEP_USER_HOLD_TIME, 40166)                                  \
    X(CV_STEP_USER_HOLD_START, 40167)                                 \
    X(CV_STEP_COMPLETION_DATE, 40168)                                 \
    X(CV_STEP_COMPLETION_CODE, 40169)                                 \
    X(CV_STEP_RESERVATION_ID, 40170)                                  \
    X(CV_STEP_REQUESTED_RES_ID, 40171)                                \
    X(CV_STEP_PREEMPTING_STEP, 40172)                                 \
    X(CV_STEP_PREEMPT_HISTORY, 40173)                                 \
    X(CV_STEP_RESERVATION_BINDING, 40174)                             \
    X(CV_STEP_JCF_RESERVATION_ID, 40440)                              \
    X(CV_STEP_TASK_GEOMETRY, 40441)                                   \
    X(CV_STEP_NODE_USAGE, 40442)                                      \
    X(CV_STEP_ASSIGNED_MACHINES, 40175)                               \
    X(CV_STEP_PREEMPT_TIME, 40176)                                    \
    X(CV_STEP_TIME_PREEMPTED, 40177)                                  \
    X(CV_STEP_SCHEDULE_MESSAGES, 40178)                               \
    X(CV_STEP_CONSIDERED_AT, 40179)                                   \
    X(CV_STEP_TOP_DOG, 40180)                                         \
    X(CV_STEP_TOP_DOG_START, 40181)                                   \
    X(CV_STEP_RECURRING, 40182)                                       \
    X(CV_STEP_EARLIER_DISPATCH, 40183)                                \
    X(CV_STEP_HIER_FANOUT, 40750)                                     \
    X(CV_STEP_PREEMPTABLE, 40290)                                     \
    X(CV_STEP_SWITCH_TABLES, 40320)                                   \
    X(CV_SWITCH_TABLE_PROTOCOL, 40321)                                \
    X(CV_SWITCH_TABLE_NETWORK_IDS, 40322)                             \
    X(CV_SWITCH_TABLE_ADAPTER_IDS, 40323)                             \
    X(CV_SWITCH_TABLE_WINDOW_IDS, 40324)                              \
    X(CV_STEP_HISTORY_RECORDED, 40380)                                \
    X(CV_STEP_PRIMARY_NETWORK, 40400)                                 \
    X(CV_STEP_KYV_VIRTUAL_IP, 40401)                                  \
    X(CV_STEP_VIRTUAL_NETMASK, 40402)                                 \
    X(CV_STEP_CKPTING, 40403)                                         \
    X(CV_STEP_CKPT_ORDER_TYPE, 40404)                                 \
    X(CV_STEP_CKPT_START_TIME, 40405)                                 \
    X(CV_STEP_CKPT_REQUESTER_PORT, 40406)                             \
    X(CV_STEP_CKPT_REQUESTER_HOST, 40407)                             \
    X(CV_STEP_VACATE_AFTER_CKPT, 40408)                               \
    X(CV_STEP_REMOVE_AFTER_CKPT, 40409)                               \
    X(CV_STEP_CKPT_ELAPSE_TIME, 40410)                                \
    X(CV_STEP_FAIL_CKPT_TIME, 40411)                                  \
    X(CV_STEP_CKPT_ACCUM_TIME, 40412)                                 \
    X(CV_STEP_VQ_PARTITION_ID, 40510)                                 \
    X(CV_STEP_VQ_PARTITION_STATE, 40511)                              \
    X(CV_STEP_VQ_PARTITION_SIZE, 40512)                               \
    X(CV_STEP_VQ_JOB_STATE, 40513)                                    \
    X(CV_STEP_VQ_BPS, 40514)                                          \
    X(CV_STEP_VQ_IONODES, 40515)                                      \
    X(CV_STEP_VQ_ALLOCATED_SHAPE, 40516)                              \
    X(CV_STEP_VQ_ALLOCATED_CONNECTION, 40517)                         \
    X(CV_STEP_VQ_JOB_ID, 40518)                                       \
    /* Step variables. */                                             \
    X(CV_SV_CLASS, 42001)                                             \
    X(CV_SV_CHECKPOINT, 42002)                                        \
    X(CV_SV_CKPT_DIR, 42003)                                          \
    X(CV_SV_CKPT_FILE, 42004)                                         \
    X(CV_SV_CKPT_INTERVAL, 42005)                                     \
    X(CV_SV_COMMENT, 42006)                                           \
    X(CV_SV_ACCOUNT, 42007)                                           \
    X(CV_SV_GROUP, 42008)                                             \
    X(CV_SV_ENV_REF, 42009)                                           \
    X(CV_SV_SHELL, 42010)                                             \
    X(CV_SV_IMAGE_SIZE, 42011)                                        \
    X(CV_SV_LARGE_PAGE, 42012)                                        \
    X(CV_SV_IWD, 42013)                                               \
    X(CV_SV_INPUT, 42014)                                             \
    X(CV_SV_OUTPUT, 42015)                                            \
    X(CV_SV_ERROR, 42016)                                             \
    X(CV_SV_NOTIFY_USER, 42017)                                       \
    X(CV_SV_HOLD_TYPE, 42018)                                         \
    X(CV_SV_REQUIREMENTS, 42019)                                      \
    X(CV_SV_NOTIFICATION, 42020)                                      \
    X(CV_SV_PREFERENCES, 42021)                                       \
    X(CV_SV_DEPENDENCY, 42022)                                        \
    X(CV_SV_START_DATE, 42023)                                        \
    X(CV_SV_USER_PRIORITY, 42024)                                     \
    X(CV_SV_DISK, 42025)                                              \
    X(CV_SV_BLOCKING, 42026)                                          \
    X(CV_SV_DISTRIBUTION, 42027)                                      \
    X(CV_SV_SMT_REQUIRED, 42028)                                      \
    X(CV_SV_MCM_AFFINITY, 42029)                                      \
    X(CV_SV_RSET, 42030)                                              \
    X(CV_SV_FLAGS, 42031)                                             \
    X(CV_SV_CORE_LIMIT, 42032)                                        \
    X(CV_SV_CPU_LIMIT, 42033)                                         \
    X(CV_SV_DATA_LIMIT, 42034)                                        \
    X(CV_SV_NPROC_LIMIT, 42035)                                       \
    X(CV_SV_LOCKS_LIMIT, 42036)                                       \
    X(CV_SV_SIGPENDING_LIMIT, 42037)                                  \
    X(CV_SV_MSGQUEUE_LIMIT, 42038)                                    \
    X(CV_SV_NICE_LIMIT, 42039)                                        \
    X(CV_SV_FILE_LIMIT, 42040)                                        \
    X(CV_SV_RSS_LIMIT, 42041)                                         \
    X(CV_SV_STACK_LIMIT, 42042)                                       \
    X(CV_SV_CKPT_TIME_LIMIT, 42043)                                   \
    X(CV_SV_JOB_CPU_LIMIT, 42044)                                     \
    X(CV_SV_WALL_CLOCK_LIMIT, 42045)                                  \
    X(CV_SV_DEFAULT_WALL_CLOCK_LIMIT, 42046)                          \
    X(CV_SV_DSTG_FLAGS, 42047)                                        \
    X(CV_SV_VQ_SHAPE, 42048)                                          \
    X(CV_SV_VQ_CONNECTION, 42049)                                     \
    X(CV_SV_VQ_SIZE, 42050)                                           \
    X(CV_SV_VQ_PARTITION, 42051)                                      \
    X(CV_SV_VQ_REQUIREMENTS, 42052)                                   \
    X(CV_SV_CLUSTER_OPTION, 42053)                                    \
    X(CV_SV_VQ_ROTATE, 42054)                                         \
    X(CV_SV_CLUSTER_LIST, 42055)                                      \
    X(CV_SV_CLUSTER_METRIC, 42056)                                    \
    X(CV_SV_INITIAL_CORE_LIMIT, 42057)                                \
    X(CV_SV_INITIAL_CPU_LIMIT, 42058)                                 \
    X(CV_SV_INITIAL_DATA_LIMIT, 42059)                                \
    X(CV_SV_INITIAL_FILE_LIMIT, 42060)                                \
    X(CV_SV_INITIAL_RSS_LIMIT, 42061)                                 \
    X(CV_SV_INITIAL_STACK_LIMIT, 42062)                               \
    X(CV_SV_INITIAL_WALL_CLOCK_LIMIT, 42063)                          \
    X(CV_SV_USER_STEP_DATA, 42064)                                    \
    X(CV_SV_ENVIRONMENT, 42065)                                       \
    X(CV_SV_DSTG_DEPENDENCY, 42066)                                   \
    X(CV_SV_VQ_PARTITION_TYPE, 42067)                                 \
    X(CV_SV_MOVED_FLAGS, 42068)                                       \
    X(CV_SV_AS_LIMIT, 42069)                                          \
    X(CV_SV_MEMLOCK_LIMIT, 42070)                                     \
    X(CV_SV_NOFILE_LIMIT, 42071)                                      \
    X(CV_SV_ENV_COPY, 42072)                                          \
    X(CV_SV_BULKXFER, 42073)                                          \
    X(CV_SV_CKPT_EXECUTE_DIR, 42074)                                  \
    X(CV_SV_NETWORK, 42075)                                           \
    /* Query parameters (QueryParms). */                              \
    X(CV_QUERY_FLAGS, 43001)                                          \
    X(CV_QUERY_USER_LIST, 43002)                                      \
    X(CV_QUERY_GROUP_LIST, 43003)                                     \
    X(CV_QUERY_HOST_LIST, 43004)                                      \
    X(CV_QUERY_CLASS_LIST, 43005)                                     \
    X(CV_QUERY_STEP_LIST, 43006)                                      \
    X(CV_QUERY_JOB_LIST, 43007)                                       \
    X(CV_QUERY_SPARE_LIST, 43008)                                     \
    X(CV_QUERY_RESERVATION_LIST, 43009)                               \
    X(CV_QUERY_VQ_LIST, 43010)                                        \
    X(CV_QUERY_BP_LIST, 43011)                                        \
    X(CV_QUERY_INT_1, 43012)                                          \
    X(CV_QUERY_INT_2, 43013)                                          \
    X(CV_QUERY_INT_3, 43014)                                          \
    X(CV_QUERY_INT_4, 43015)                                          \
    X(CV_QUERY_EXTRA_FLAGS, 43016)                                    \
    X(CV_QUERY_SPECIFICATIONS, 43017)                                 \
    X(CV_QUERY_FIRST_INT, 43018)                                      \
    /* Limits. */                                                     \
    X(CV_LIMIT_RESOURCE, 44001)                                       \
    X(CV_LIMIT_HARD, 44002)                                           \
    X(CV_LIMIT_SOFT, 44003)                                           \
    /* Clusters of a multi-cluster set and a step's data for each. */ \
    X(CV_MCLUSTER_NAME, 41001)                                        \
    X(CV_CLUSTER_ATTR_STATE, 41501)                                   \
    X(CV_CLUSTER_ATTR_MACHINES, 41502)                                \
    X(CV_CLUSTER_ATTR_JOB_MAP, 41503)                                 \
    X(CV_CLUSTER_ATTR_CRED_MAP, 41504)                                \
    X(CV_CLUSTER_ATTR_DISPATCH_TIME, 41505)                           \
    X(CV_CLUSTER_ATTR_RESOURCES_RECEIVED, 41506)                      \
    /* Small step records. */                                         \
    X(CV_ENV_REF_INDEX, 45001)                                        \
    X(CV_SIZE3D_X, 46001)                                             \
    X(CV_SIZE3D_Y, 46002)                                             \
    X(CV_SIZE3D_Z, 46003)                                             \
    X(CV_USER_STEP_DATA_VALUE, 47001)                                 \
    X(CV_USER_STEP_DATA_TEXT, 47002)                                  \
    /* Step status on one machine and its usage records. */           \
    X(CV_STATUS_STATE, 58001)                                         \
    X(CV_STATUS_PREV_STATE, 58002)                                    \
    X(CV_STATUS_MARKER, 58003)                                        \
    X(CV_STATUS_EXIT_STATUS, 58004)                                   \
    X(CV_STATUS_START_TIME, 58005)                                    \
    X(CV_STATUS_UNPROCESSED, 58006)                                   \
    X(CV_STATUS_MESSAGES, 58007)                                      \
    X(CV_STATUS_MESSAGE_LEVELS, 58008)                                \
    X(CV_STATUS_RESERVED, 58009)                                      \
    X(CV_STATUS_SMT_STATE, 58010)                                     \
    X(CV_STATUS_STARTER_RUSAGE, 58011)                                \
    X(CV_STATUS_JOB_RUSAGE, 58012)                                    \
    X(CV_STATUS_DISPATCH_USAGE, 58013)                                \
    X(CV_STATUS_ENERGY, 58014)                                        \
    X(CV_STATUS_ENERGY_SAVING, 58015)                                 \
    X(CV_DISPATCH_USAGE_STARTER, 59001)                               \
    X(CV_DISPATCH_USAGE_JOB, 59002)                                   \
    X(CV_DISPATCH_USAGE_EVENT, 59003)                                 \
    X(CV_RUSAGE_UTIME_SEC, 65001)                                     \
    X(CV_RUSAGE_UTIME_USEC, 65002)                                    \
    X(CV_RUSAGE_STIME_SEC, 65003)                                     \
    X(CV_RUSAGE_STIME_USEC, 65004)                                    \
    X(CV_RUSAGE_MAXRSS, 65005)                                        \
    X(CV_RUSAGE_IXRSS, 65006)                                         \
    X(CV_RUSAGE_IDRSS, 65007)                                         \
    X(CV_RUSAGE_ISRSS, 65008)                                         \
    X(CV_RUSAGE_MINFLT, 65009)                                        \
    X(CV_RUSAGE_MAJFLT, 65010)                                        \
    X(CV_RUSAGE_NSWAP, 65011)                                         \
    X(CV_RUSAGE_INBLOCK, 65012)                                       \
    X(CV_RUSAGE_OUBLOCK, 65013)                                       \
    X(CV_RUSAGE_MSGSND, 65014)                                        \
    X(CV_RUSAGE_MSGRCV, 65015)                                        \
    X(CV_RUSAGE_NSIGNALS, 65016)                                      \
    X(CV_RUSAGE_NVCSW, 65017)                                         \
    X(CV_RUSAGE_NIVCSW, 65018)                                        \
    X(CV_RUSAGE_CKPT_CPU, 65019)                                      \
    X(CV_EVENT_USAGE_KIND, 66001)                                     \
    X(CV_EVENT_USAGE_NAME, 66002)                                     \
    X(CV_EVENT_USAGE_TIME, 66003)                                     \
    X(CV_EVENT_USAGE_STARTER, 66004)                                  \
    X(CV_EVENT_USAGE_JOB, 66005)                                      \
    X(CV_MACHINE_STATUS_NAME, 69001)                                  \
    X(CV_MACHINE_STATUS_STATUS, 69002)                                \
    /* Checkpoint record. */                                          \
    X(CV_CKPT_STEP_ID, 84001)                                         \
    X(CV_CKPT_EVENT, 84002)                                           \
    X(CV_CKPT_START_TIME, 84003)                                      \
    X(CV_CKPT_END_TIME, 84004)                                        \
    X(CV_CKPT_ERROR_TEXT, 84005)                                      \
    X(CV_CKPT_INFO, 84006)                                            \
    X(CV_CKPT_RETURN_CODE, 84007)                                     \
    X(CV_CKPT_SIGNAL, 84008)                                          \
    X(CV_CKPT_FLAGS, 84009)                                           \
    X(CV_CKPT_PRIMARY_ERROR, 84010)                                   \
    X(CV_CKPT_SECONDARY_ERROR1, 84011)                                \
    X(CV_CKPT_SECONDARY_ERROR2, 84012)                                \
    X(CV_CKPT_ACCEPTED, 84013)                                        \
    X(CV_CKPT_WAIT, 84014)                                            \
    X(CV_CKPT_WALL_CLOCK, 84015)                                      \
    X(CV_CKPT_REMOTE_PARMS, 84016)                                    \
    /* Checkpoint orders (CkptParms, sub-type 83). */                 \
    X(CV_CKPTP_STEP_ID, 83001)                                        \
    X(CV_CKPTP_ORIGIN_HOST, 83002)                                    \
    X(CV_CKPTP_REPLY_PORT, 83003)                                     \
    X(CV_CKPTP_ORIGIN, 83004)                                         \
    X(CV_CKPTP_LIMIT_AUTHORITY, 83005)                                \
    X(CV_CKPTP_LIMIT, 83006)                                          \
    X(CV_CKPTP_KIND, 83007)                                           \
    X(CV_CKPTP_FLAG, 83008)                                           \
    X(CV_CKPTP_ADMIN, 83009)                                          \
    X(CV_CKPTP_REMOTE_PARMS, 83010)                                   \
    /* SavoplexCkptParms (sub-type 85): CkptParms and these. */       \
    X(CV_CKPTP_SAVOPLEX_JOB_ID, 83020)                                \
    X(CV_CKPTP_CKPT_PATH, 83021)                                      \
    X(CV_CKPTP_LIMIT_EXCEEDED, 83022)                                 \
    X(CV_CKPTP_STEP_CKPT_LIMIT, 83023)                                \
    X(CV_CKPTP_CREDENTIAL, 83024)                                     \
    /* Command parameters (CmdParms, the base of QueryParms). */      \
    X(CV_CMD_PARMS_TYPE, 90001)                                       \
    X(CV_CMD_PARMS_USER, 90002)                                       \
    X(CV_CMD_PARMS_COMMAND_CODE, 90003)                               \
    X(CV_CMD_PARMS_UID, 90004)                                        \
    X(CV_CMD_PARMS_ENCRYPTED_DATA, 90005)                             \
    X(CV_CMD_PARMS_REMOTE_PARMS, 90006)                               \
    /* The user commands' records (CmdRecords.h; their name lists */  \
    /* use the query lists' codes 43002, 43004, 43006, 43007). */     \
    X(CV_CMD_REQUEST_TYPE, 91001)                                     \
    X(CV_CMD_REQUEST_VALUE, 91002)                                    \
    X(CV_CMD_REQUEST_TEXT, 91003)                                     \
    X(CV_CMD_REQUEST_METHOD, 91004)                                   \
    X(CV_CMD_SINGLE_STEP, 91005)                                      \
    X(CV_CMD_SINGLE_STEP_FLAG, 91006)                                 \
    X(CV_CMD_RESERVATION_ID, 91007)                                   \
    X(CV_CMD_UNBIND, 91008)                                           \
    X(CV_CMD_BIND_MODE, 91009)                                        \
    X(CV_CMD_MODIFY_TYPES, 91100)                                     \
    X(CV_CMD_MODIFY_VALUE, 91101)                                     \
    /* The move of a job to another cluster (MoveJobParms.h). */      \
    X(CV_MOVE_JOB_CLUSTER, 91210)                                     \
    /* Origin of a forwarded request. */                              \
    X(CV_REMOTE_ORIG_CLUSTER, 92050)                                  \
    X(CV_REMOTE_ORIG_HOST, 92051)                                     \
    X(CV_REMOTE_ORIG_PORT, 92052)                                     \
    X(CV_REMOTE_LOCAL_OUTBOUND_SCHEDD, 92053)                         \
    X(CV_REMOTE_REMOTE_INBOUND_SCHEDD, 92054)                         \
    X(CV_REMOTE_ORIG_USER, 92055)                                     \
    X(CV_REMOTE_REMOTE_CLUSTER, 92056)                                \
    X(CV_REMOTE_QUERY_ORIG_CMD, 92057)                                \
    X(CV_REMOTE_TARGET_HOST, 92058)                                   \
    X(CV_MOVE_JOB_ID, 91211)                                          \
    X(CV_CMD_START_STEP, 91102)                                       \
    X(CV_CMD_START_MACHINES, 91103)                                   \
    X(CV_CMD_START_DEVICES, 91104)                                    \
    X(CV_CMD_START_PROTOCOLS, 91105)                                  \
    X(CV_CMD_START_SUBSYSTEMS, 91106)                                 \
    X(CV_CMD_START_WINDOWS, 91107)                                    \
    X(CV_CMD_START_MEMORY, 91108)                                     \
    /* The control record of cvctl (CtlParms). */                     \
    X(CV_CTL_OPERATION, 91300)                                        \
    X(CV_CTL_NAMES, 91301)                                            \
    X(CV_CTL_UID, 91302)                                              \
    /* The make-reservation request (MakeReservationParms.h). */      \
    X(CV_MKRES_START_TIME, 92150)                                     \
    X(CV_MKRES_DURATION, 92151)                                       \
    X(CV_MKRES_DATA_TYPE, 92152)                                      \
    X(CV_MKRES_VQ_CNODES, 92153)                                      \
    X(CV_MKRES_NODES, 92154)                                          \
    X(CV_MKRES_NODE_LIST, 92155)                                      \
    X(CV_MKRES_JOB_STEP, 92156)                                       \
    X(CV_MKRES_MODE, 92157)                                           \
    X(CV_MKRES_USERS, 92158)                                          \
    X(CV_MKRES_GROUPS, 92159)                                         \
    X(CV_MKRES_GROUP, 92160)                                          \
    X(CV_MKRES_SUBMIT_HOST, 92161)                                    \
    X(CV_MKRES_EXPIRATION, 92162)                                     \
    X(CV_MKRES_SCHEDULE, 92163)                                       \
    X(CV_MKRES_NUMBER, 92164)                                         \
    X(CV_MKRES_SCHEDD_HOST, 92165)                                    \
    X(CV_MKRES_ADMINISTRATOR, 92166)                                  \
    X(CV_MKRES_OWNER, 92167)                                          \
    X(CV_MKRES_BIND_JOB, 92168)                                       \
    /* Change-reservation request (ChangeReservationParms.h). */      \
    X(CV_CHRES_RESERVATION_ID, 92500)                                 \
    X(CV_CHRES_START_TIME_TYPE, 92501)                                \
    X(CV_CHRES_START_TIME, 92502)                                     \
    X(CV_CHRES_DURATION_TYPE, 92503)                                  \
    X(CV_CHRES_DURATION, 92504)                                       \
    X(CV_CHRES_RESOURCE_TYPE, 92505)                                  \
    X(CV_CHRES_NODES, 92506)                                          \
    X(CV_CHRES_VQ_CNODES, 92507)                                      \
    X(CV_CHRES_NODE_LIST, 92508)                                      \
    X(CV_CHRES_JOB_STEP, 92509)                                       \
    X(CV_CHRES_SHARED_MODE, 92510)                                    \
    X(CV_CHRES_REMOVE_ON_IDLE, 92511)                                 \
    X(CV_CHRES_USER_LIST_TYPE, 92512)                                 \
    X(CV_CHRES_USERS, 92513)                                          \
    X(CV_CHRES_GROUP_LIST_TYPE, 92514)                                \
    X(CV_CHRES_GROUPS, 92515)                                         \
    X(CV_CHRES_OWNER_CHANGE, 92516)                                   \
    X(CV_CHRES_NEW_OWNER, 92517)                                      \
    X(CV_CHRES_GROUP_CHANGE, 92518)                                   \
    X(CV_CHRES_NEW_GROUP, 92519)                                      \
    X(CV_CHRES_BINDING_METHOD, 92520)                                 \
    X(CV_CHRES_EXPIRATION, 92521)                                     \
    X(CV_CHRES_SINGLE_OCCURRENCE, 92522)                              \
    X(CV_CHRES_RECURRENCE, 92523)                                     \
    /* The remove-reservation request (RemoveReservationParms.h). */  \
    X(CV_RMRES_HOSTS, 92350)                                          \
    X(CV_RMRES_BPS, 92351)                                            \
    X(CV_RMRES_USERS, 92352)                                          \
    X(CV_RMRES_GROUPS, 92353)                                         \
    X(CV_RMRES_IDS, 92354)                                            \
    X(CV_RMRES_BEGIN, 92355)                                          \
    X(CV_RMRES_END, 92356)                                            \
    /* Advance reservations (Reservation.h). */                       \
    X(CV_RES_ID, 100001)                                              \
    X(CV_RES_SCHEDD_HOST, 100002)                                     \
    X(CV_RES_OWNER, 100003)                                           \
    X(CV_RES_GROUP, 100004)                                           \
    X(CV_RES_RESERVED_NODES, 100005)                                  \
    X(CV_RES_BOUND_STEP_IDS, 100006)                                  \
    X(CV_RES_BOUND_STEP_OCCURRENCES, 100007)                          \
    X(CV_RES_START_TIME, 100008)                                      \
    X(CV_RES_SETUP_LEAD, 100009)                                      \
    X(CV_RES_DURATION, 100010)                                        \
    X(CV_RES_MODE, 100011)                                            \
    X(CV_RES_STATE, 100012)                                           \
    X(CV_RES_UPDATE_COUNT, 100013)                                    \
    X(CV_RES_ACTUAL_START, 100014)                                    \
    X(CV_RES_ACTUAL_END, 100015)                                      \
    X(CV_RES_CREATION_TIME, 100016)                                   \
    X(CV_RES_OCCURRENCE, 100017)                                      \
    X(CV_RES_IS_OCCURRENCE, 100018)                                   \
    X(CV_RES_EXPIRATION, 100019)                                      \
    X(CV_RES_TYPE, 100020)                                            \
    X(CV_RES_CANCELLED_IDS, 100021)                                   \
    X(CV_RES_HISTORY_PENDING, 100022)                                 \
    X(CV_RES_USERS, 100023)                                           \
    X(CV_RES_CURRENT_OCCURRENCE, 100033)                              \
    X(CV_RES_CURRENT_STATE, 100034)                                   \
    X(CV_RES_CURRENT_START, 100035)                                   \
    X(CV_RES_RECURRENCE, 100040)                                      \
    X(CV_RES_RECURRENCE_FIRST, 100041)                                \
    X(CV_RES_SETUP_STARTS, 100042)                                    \
    X(CV_RES_SETUP_MACHINES, 100043)                                  \
    X(CV_RES_SETUP_PARTITIONS, 100044)                                \
    /* What the reservation query shows besides (Reservation.h). */   \
    X(CV_RES_GROUPS, 100120)                                          \
    X(CV_RES_MODIFIED_BY, 100121)                                     \
    X(CV_RES_MODIFY_TIME, 100122)                                     \
    X(CV_RES_VQ_CNODES, 100123)                                       \
    X(CV_RES_VQ_CONNECTION, 100124)                                   \
    X(CV_RES_VQ_SHAPE, 100125)                                        \
    X(CV_RES_VQ_BPS, 100126)                                          \
    X(CV_RES_VQ_PARTITION, 100127)                                    \
    X(CV_FAIR_SHARE_TABLE_NAME, 108001)                               \
    /* The cluster record of the cluster query (ClusterRecord.h). */  \
    X(CV_CLUSTER_RECORD_NAME, 116001)                                 \
    X(CV_CLUSTER_RECORD_SCHEDULER_TYPE, 116002)                       \
    X(CV_CLUSTER_RECORD_SCHEDULE_BY_RESOURCES, 116003)                \
    X(CV_CLUSTER_RECORD_FLOATING_RESOURCE, 116004)                    \
    X(CV_CLUSTER_RECORD_ADMINISTRATORS, 116005)                       \
    X(CV_CLUSTER_RECORD_NEGOTIATOR_INTERVAL, 116006)                  \
    X(CV_CLUSTER_RECORD_SERVING_CM, 116007)                           \
    X(CV_CLUSTER_RECORD_CENTRAL_MANAGERS, 116008)                     \
    X(CV_CLUSTER_RECORD_VQ_SUPPORT, 116009)                           \
    X(CV_CLUSTER_RECORD_VQ_ACTIVE, 116010)                            \
    X(CV_CLUSTER_RECORD_MACHINE_LIST, 116011)                         \
    X(CV_CLUSTER_RECORD_SUBMIT_ONLY, 116012)                          \
    X(CV_CLUSTER_RECORD_SCHEDULER_NAME, 116013)                       \
    X(CV_CLUSTER_RECORD_MACHPRIO, 116014)                             \
    X(CV_CLUSTER_RECORD_SYSPRIO, 116015)                              \
    X(CV_FLOATING_RESOURCE_NAME, 117001)                              \
    X(CV_FLOATING_RESOURCE_TOTAL, 117002)                             \
    X(CV_FLOATING_RESOURCE_AVAILABLE, 117003)                         \
    /* Processor managers and their modules and cores. */             \
    X(CV_CPU_MANAGER_AVAILABLE_CPUS, 123001)                          \
    X(CV_CPU_MANAGER_CONFIGURED_CPUS, 123002)                         \
    X(CV_CPU_MANAGER_CONFIGURED_COUNT, 123003)                        \
    X(CV_MCM_MANAGER_MCM, 123101)                                     \
    X(CV_MCM_ID, 125001)                                              \
    X(CV_MCM_PHYSICAL_ID, 125002)                                     \
    X(CV_MCM_CPUS, 125003)                                            \
    X(CV_PCORE_MANAGER_CORE, 153001)                                  \
    X(CV_PCORE_ID, 154001)                                            \
    X(CV_PCORE_CPUS, 154002)                                          \
    X(CV_JOB_START_ORDER_BUFFER, 111004)                              \
    X(CV_JOB_START_ORDER_BUFFER_2, 111005)                            \
    /* Hierarchical payloads. */                                      \
    X(CV_JOB_START_ORDER_JOB, 149001)                                 \
    X(CV_JOB_START_ORDER_STEP_ID, 149002)                             \
    X(CV_JOB_START_ORDER_FIRST, 149003)                               \
    X(CV_HIER_JOB_CMD_STEP_ID, 150001)                                \
    X(CV_HIER_JOB_CMD_CODE, 150002)                                   \
    X(CV_HIER_JOB_CMD_DISPATCH_TIME, 150003)                          \
    X(CV_HIER_JOB_CMD_NOT_ORDERED, 150004)                            \
    X(CV_HIER_MASTER_PORT_STEP_ID, 151001)                            \
    X(CV_HIER_MASTER_PORT_PORT, 151002)                               \
    X(CV_HIER_MASTER_PORT_HOST, 151003)                               \
    /* A remote job's cluster information (ClusterInfo.h). */         \
    X(CV_CI_REQUEST_KIND, 170001)                                     \
    X(CV_CI_METRIC_REQUEST, 170002)                                   \
    X(CV_CI_METRIC_REPLY_MOVE, 170003)                                \
    X(CV_CI_REQUESTED_CLUSTERS, 170004)                               \
    X(CV_CI_SCHEDULING_CLUSTER, 170005)                               \
    X(CV_CI_SUBMITTING_CLUSTER, 170006)                               \
    X(CV_CI_SENDING_CLUSTER, 170007)                                  \
    X(CV_CI_MOVE_USER, 170008)                                        \
    X(CV_CI_OUTBOUND_SCHEDDS, 170009)                                 \
    X(CV_CI_INBOUND_SCHEDDS, 170010)                                  \
    X(CV_CI_INBOUND_HOST, 170011)                                     \
    X(CV_CI_RETURN_PORT, 170012)                                      \
    X(CV_CI_SENDING_HOST, 170013)                                     \
    X(CV_CI_HOME_SCHEDD, 170014)                                      \
    X(CV_CI_RETURN_HOST, 170015)                                      \
    X(CV_CI_JOB_IDENTITY, 170016)                                     \
    /* An answer to a waiting command (ReturnData.h). */              \
    X(CV_RD_RC, 171001)                                               \
    X(CV_RD_DEST_HOST, 171002)                                        \
    X(CV_RD_SOCKET_PORT, 171003)                                      \
    X(CV_RD_TYPE, 171004)                                             \
    X(CV_RD_DATA_TYPE, 171005)                                        \
    X(CV_RD_CMD, 171006)                                              \
    X(CV_RD_FLAGS, 171007)                                            \
    X(CV_RD_TIMESTAMP, 171008)                                        \
    X(CV_RD_MESSAGES, 171009)                                         \
    /* The answer kinds of commands of another cluster. */            \
    X(CV_RD_OBJECTS, 171010)                                          \
    X(CV_RD_STEP_IDS, 171011)                                         \
    X(CV_RD_ACKS, 171012)                                             \
    X(CV_RD_ERROR_MESSAGES, 171013)                                   \
    X(CV_RD_SCHEDD_VERSION, 171014)                                   \
    X(CV_RD_CLASS_NAMES, 171015)                                      \
    X(CV_RD_MAXIMUM_SLOTS, 171016)                                    \
    X(CV_RD_FREE_SLOTS, 171017)                                       \
    X(CV_RD_CLASS_CONSTRAINTS, 171018)                                \
    X(CV_RD_CONFIGURED_CLASS_NAMES, 171019)                           \
    X(CV_RD_MOVED_JOB_ID, 171020)                                     \
    X(CV_RD_MOVED_JOB_SCHEDD, 171021)                                 \
    /* Vel Quon records (VelQuon.h). */                               \
    X(CV_VQ_IO_NODE_ID, 155001)                                       \
    X(CV_VQ_IO_NODE_IP, 155002)                                       \
    X(CV_VQ_IO_NODE_PARTITION, 155003)                                \
    X(CV_VQ_IO_NODE_PARTITION_STATE, 155004)                          \
    X(CV_VQ_NODE_CARD_ID, 136001)                                     \
    X(CV_VQ_NODE_CARD_STATE, 136002)                                  \
    X(CV_VQ_NODE_CARD_QUARTER, 136003)                                \
    X(CV_VQ_NODE_CARD_SUB_DIVIDED_BUSY, 136004)                       \
    X(CV_VQ_NODE_CARD_PARTITION, 136005)                              \
    X(CV_VQ_NODE_CARD_PARTITION_STATE, 136006)                        \
    X(CV_VQ_NODE_CARD_IO_NODE, 136007)                                \
    X(CV_VQ_BP_ID, 129001)                                            \
    X(CV_VQ_BP_STATE, 129002)                                         \
    X(CV_VQ_BP_DRAINED, 129003)                                       \
    X(CV_VQ_BP_X, 129004)                                             \
    X(CV_VQ_BP_Y, 129005)                                             \
    X(CV_VQ_BP_Z, 129006)                                             \
    X(CV_VQ_BP_CNODE_MEMORY, 129007)                                  \
    X(CV_VQ_BP_IO_NODE_COUNT, 129008)                                 \
    X(CV_VQ_BP_SUB_DIVIDED_BUSY, 129009)                              \
    X(CV_VQ_BP_PARTITION, 129010)                                     \
    X(CV_VQ_BP_PARTITION_STATE, 129011)                               \
    X(CV_VQ_BP_NODE_CARD, 129012)                                     \
    X(CV_VQ_PORT_FROM, 132001)                                        \
    X(CV_VQ_PORT_TO, 132002)                                          \
    X(CV_VQ_PORT_PARTITION, 132003)                                   \
    X(CV_VQ_PORT_PARTITION_STATE, 132004)                             \
    X(CV_VQ_SWITCH_ID, 131001)                                        \
    X(CV_VQ_SWITCH_STATE, 131002)                                     \
    X(CV_VQ_SWITCH_BP, 131003)                                        \
    X(CV_VQ_SWITCH_DIMENSION, 131004)                                 \
    X(CV_VQ_SWITCH_CONNECTION, 131005)                                \
    X(CV_VQ_WIRE_ID, 133001)                                          \
    X(CV_VQ_WIRE_STATE, 133002)                                       \
    X(CV_VQ_WIRE_FROM_COMPONENT, 133003)                              \
    X(CV_VQ_WIRE_FROM_PORT, 133004)                                   \
    X(CV_VQ_WIRE_TO_COMPONENT, 133005)                                \
    X(CV_VQ_WIRE_TO_PORT, 133006)                                     \
    X(CV_VQ_WIRE_PARTITION, 133007)                                   \
    X(CV_VQ_WIRE_PARTITION_STATE, 133008)                             \
    X(CV_VQ_PARTITION_ID, 135001)                                     \
    X(CV_VQ_PARTITION_TYPE, 135002)                                   \
    X(CV_VQ_PARTITION_STATE, 135003)                                  \
    X(CV_VQ_PARTITION_DESCRIPTION, 135004)                            \
    X(CV_VQ_PARTITION_OWNER, 135005)                                  \
    X(CV_VQ_PARTITION_USERS, 135006)                                  \
    X(CV_VQ_PARTITION_CONNECTION, 135007)                             \
    X(CV_VQ_PARTITION_SIZE, 135008)                                   \
    X(CV_VQ_PARTITION_SHAPE_X, 135009)                                \
    X(CV_VQ_PARTITION_SHAPE_Y, 135010)                                \
    X(CV_VQ_PARTITION_SHAPE_Z, 135011)                                \
    X(CV_VQ_PARTITION_IO_NODE_COUNT, 135012)                          \
    X(CV_VQ_PARTITION_IO_NODES_PER_BP, 135013)                        \
    X(CV_VQ_PARTITION_NODE_MODE, 135014)                              \
    X(CV_VQ_PARTITION_MLOADER_IMAGE, 135015)                          \
    X(CV_VQ_PARTITION_CN_LOAD_IMAGE, 135016)                          \
    X(CV_VQ_PARTITION_IO_LOAD_IMAGE, 135017)                          \
    X(CV_VQ_PARTITION_PELMO_IMAGE, 135018)                            \
    X(CV_VQ_PARTITION_LINUX_IMAGE, 135019)                            \
    X(CV_VQ_PARTITION_RAM_DISK_IMAGE, 135020)                         \
    X(CV_VQ_PARTITION_SMALL, 135021)                                  \
    X(CV_VQ_PARTITION_BPS, 135022)                                    \
    X(CV_VQ_PARTITION_NODE_CARDS, 135023)                             \
    X(CV_VQ_PARTITION_WIRES, 135024)                                  \
    X(CV_VQ_PARTITION_SWITCH, 135025)                                 \
    X(CV_VQ_PARTITION_LINUX_SMP_MLOADER_IMAGE, 135026)                \
    X(CV_VQ_PARTITION_LINUX_SMP_CN_LOAD_IMAGE, 135027)                \
    X(CV_VQ_PARTITION_LINUX_SMP_IO_LOAD_IMAGE, 135028)                \
    X(CV_VQ_MACHINE_NAME, 130001)                                     \
    X(CV_VQ_MACHINE_SIZE_X, 130002)                                   \
    X(CV_VQ_MACHINE_SIZE_Y, 130003)                                   \
    X(CV_VQ_MACHINE_SIZE_Z, 130004)                                   \
    X(CV_VQ_MACHINE_BP_CNODES_X, 130005)                              \
    X(CV_VQ_MACHINE_BP_CNODES_Y, 130006)                              \
    X(CV_VQ_MACHINE_BP_CNODES_Z, 130007)                              \
    X(CV_VQ_MACHINE_QUEUED, 130008)                                   \
    X(CV_VQ_MACHINE_RUNNING, 130009)                                  \
    X(CV_VQ_MACHINE_BP, 130010)                                       \
    X(CV_VQ_MACHINE_SWITCH, 130011)                                   \
    X(CV_VQ_MACHINE_WIRE, 130012)                                     \
    X(CV_VQ_MACHINE_PARTITION, 130013)                                \
    X(CV_VQ_MACHINE_LAST_UPDATE, 130014)                              \
    /* Multi-cluster settings (CvQueryMCluster.h). */                 \
    X(CV_MCS_NAME, 179001)                                            \
    X(CV_MCS_INBOUND_SCHEDD_PORT, 179002)                             \
    X(CV_MCS_LOCAL, 179003)                                           \
    X(CV_MCS_INBOUND_HOSTS, 179004)                                   \
    X(CV_MCS_OUTBOUND_HOSTS, 179005)                                  \
    X(CV_MCS_INCLUDE_USERS, 179006)                                   \
    X(CV_MCS_EXCLUDE_USERS, 179007)                                   \
    X(CV_MCS_INCLUDE_GROUPS, 179008)                                  \
    X(CV_MCS_EXCLUDE_GROUPS, 179009)                                  \
    X(CV_MCS_INCLUDE_CLASSES, 179010)                                 \
    X(CV_MCS_EXCLUDE_CLASSES, 179011)                                 \
    X(CV_MCS_SECURE_SCHEDD_PORT, 179012)                              \
    X(CV_MCS_SECURITY, 179013)                                        \
    X(CV_MCS_SSL_CIPHER_LIST, 179014)                                 \
    X(CV_MCS_ALLOW_SCALE_ACROSS, 179015)                              \
    X(CV_MCS_MAIN_SCALE_ACROSS, 179016)

// A separate numbering from CV_Type: 0 ends an object here but is CV_ADAPTER_STANZA there, so an
// int must be kept with the knowledge of which kind it is. Codes go beyond 16 bits; 100001 cut to
// 16 bits becomes 34465, so store them in an int. The compiler rejects a name used twice but
// accepts a number used twice, which would make two fields indistinguishable on a stream.
enum CV_Specification : int {
// Turns an entry such as X(CV_STEP_ID, 40001) into "CV_STEP_ID = 40001,". The comma comes from
// here because the list has none between its entries; the one left after the last entry is allowed
// in an enum. The helper is undefined right after use, so it does not reach the files that include
// this header.
#define CV_SPEC_ENUM_ENTRY(name, value) name = value,
    CV_SPECIFICATION_LIST(CV_SPEC_ENUM_ENTRY)
#undef CV_SPEC_ENUM_ENTRY
};

// Name of a field code for traces ("CV_STEP_ID"); "UNKNOWN_SPECIFICATION"
// for a number this library does not name. Never null.
const char *specification_to_string(CV_Specification spec);

// Name of a type code ("Integer", "StringArray", "Step" ...); "Unknown" for
// a number this library does not name. Never null.
const char *type_to_string(int type);

#endif

// The machine query (see QueryVelQuon.h).
#include "cm/vq/QueryVelQuon.h"

#include <strings.h>

#include "cm/core/cm.h"
#include "cm/vq/cmVq.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/config/CvConfigTree.h"
#include "cvapi/model/QueryParms.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

namespace {

const int kMachine = 0x1, kBasePartitions = 0x4000, kPartitions = 0x8000;
const unsigned kVelQuonTag = 0x38000096u;

}  // namespace

int QueryVelQuon::do_command() {
    const char *fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "Got Query Vel Quon command\n");
    QueryParms rec(CmdParms::CMD_FROM_COMMAND);
    if (!read_record(&rec)) {
        dprintfx(D_ALWAYS, "%s: cannot read the query\n", fn);
        setStatus(0);
        return 0;
    }
    copy_list(_bp_names, rec.bp_list);
    copy_list(_vq_names, rec.vq_list);
    _flags = rec.query_flags;
    CvStream *s = getStream();

    cm *process = cm::thecm;
    cmVqMachine *machine = nullptr;  // the machine answered
    cmVqMachine *made = nullptr;     // made for a partition query, deleted at the end
    const char *lock_name = "vq_query_machine.lock";
    bool limited = false;
    bool ok = false;
    CvCluster *cl = CvConfigTree::cluster();
    if (!initialize_for_usercommand(&rec)) {
        dprintfx(D_ALWAYS, "%s: the request is refused\n", fn);
    } else if (!cl || !cl->vq_enabled() || !cl->vq_active()) {
        dprintfx(D_ALWAYS, "%s: Vel Quon is not enabled or is not active\n", fn);
    } else if (!process || !process->_vq_manager) {
        dprintfx(D_ALWAYS, "%s: Vel Quon active but VqManager not initialized\n", fn);
    } else if (_flags == kMachine || _flags == kBasePartitions) {
        machine = process->_vq_machine_copy;
        if (machine) {
            CV_WRITE_LOCK(&machine->lock, lock_name);
            limited = _flags == kBasePartitions &&
                      !(_bp_names.size() > 0 && strcasecmp(_bp_names[0].chars(), "all") == 0);
            int rc = process->_vq_manager->loadResources(machine, VQ_SETUP_QUERY);
            process->_vq_manager->readBPDrainFile(machine);
            if (rc != 0) {
                dprintfx(D_ALWAYS, "%s: ERROR loading VqMachine for Vel Quon Query\n", fn);
            } else {
                int total = 0, running = 0;
                process->_vq_manager->getVqJobCounts(&total, &running);
                machine->jobCount = total;
                machine->runningJobCount = running;
                machine->setLastUpdate();
                if (limited) machine->enableBPRoute(&_bp_names);
                ok = true;
            }
        }
    } else if (_flags == kPartitions) {
        if (process->_vq_partition_manager) {
            made = machine = new cmVqMachine();
            CV_WRITE_LOCK(&machine->lock, lock_name);
            if (process->_vq_partition_manager->loadPartitions(machine, _vq_names) != 0) {
                dprintfx(D_ALWAYS, "%s: ERROR loading partitions for Vel Quon Query\n", fn);
            } else {
                if (process->_vq_machine_copy) machine->name = process->_vq_machine_copy->name;
                ok = true;
            }
        }
    }

    s->encode();
    int answer = ok ? 1 : 0;
    bool sent = s->route(answer) && s->endofrecord(true);
    dprintfx(D_STREAM, "%s, fd = %d.\n", fn, s->get_fd());
    if (sent && ok) {
        s->set_route_flag(kVelQuonTag);
        Element *e = machine;
        sent = Element::route_encode(*s, e);
        s->set_route_flag(0);
    }
    // Whether or not the answer went out, the next query routes every
    // base partition again.
    if (limited) machine->enableBPRoute(nullptr);
    if (machine) CV_UNLOCK(&machine->lock, lock_name);
    if (!sent || !s->endofrecord(true)) {
        dprintfx(D_ALWAYS, "%s: Failed to send endofrecord\n", fn);
        setStatus(0);
    }
    dprintfx(D_STREAM, "%s, fd = %d.\n", fn, s->get_fd());
    delete made;
    return status();
}

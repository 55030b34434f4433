// What the job-binding command asks of the reservations: the look-up by
// id, taking a step off the reservation it asks for, and the JobBind order
// that tells the step's job queue daemon.
#include "cm/core/cm.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/resv/cmReservation.h"
#include "cm/tx/ScheddOrders.h"
#include "cvapi/base/dprintf.h"

cmReservation *find_reservation(const string &id)
{
    cm *p = cm::thecm;
    if (p == nullptr || id.length() == 0)
        return nullptr;
    cmReservation *found = nullptr;
    CV_READ_LOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    BTreePath path(&p->global_reservation_path.tree());
    for (void *e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        cmReservation *r = static_cast<cmReservation *>(e);
        if (r->_id == id) {
            r->get_ref("find_reservation");
            found = r;
            break;
        }
    }
    CV_UNLOCK(p->global_reservation_path.lock(), "global_reservation_path.lock");
    return found;
}

void unbind_step(cmStep *step)
{
    if (step == nullptr)
        return;
    if (step->_reservation_id.length() > 0)
        dprintfx(D_RESERVATION, "RES: unbind_step: Unbind step %s from reservation %s.\n", step->id().chars(),
                 step->_reservation_id.chars());
    if (cmReservation *r = step->getReservation()) {
        r->bound_steps.dequeue(step);
        r->rel_ref("void unbind_step(cmStep*)");
    }
    step->_reservation_id.clear();
    step->_requested_reservation_id.clear();
    step->_reservation_binding = 0;
    CV_WRITE_LOCK(step->_messages_lock, "void Step::clearMessages()");
    step->_schedule_messages.clear();
    CV_UNLOCK(step->_messages_lock, "void Step::clearMessages()");
}

void sendJobBindInfo(cmStep *step)
{
    cmMachine *schedd = step ? step->scheddMachine() : nullptr;
    if (schedd == nullptr)
        return;
    cm_queue_order(schedd, new JobBindOutboundTransaction(step->id(), step->_reservation_id, step->_reservation_binding),
                   1);
}

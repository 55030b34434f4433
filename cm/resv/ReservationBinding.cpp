// What binding asks of the reservations besides the queues: the look-up by
// id, taking a step off the reservation it asks for, the JobBind order that
// tells the step's job queue daemon, and the message a bound step shows
// while its reservation is not active.
#include <ctime>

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
    string key = id;
    return p->global_reservation_path.find_r(&key);
}

void unbind_step(cmStep *step)
{
    if (step == nullptr) {
        dprintfx(D_RESERVATION, "RES: unbind_step: cm_step==NULL\n");
        return;
    }
    CV_WRITE_LOCK(step->_messages_lock, "void Step::clearMessages()");
    step->_schedule_messages.clear();
    CV_UNLOCK(step->_messages_lock, "void Step::clearMessages()");
    step->_requested_reservation_id.clear();
    if (step->_reservation_id.length() > 0) {
        int occ = -1;
        cmReservation *r = find_reservation(cut_occurrence_id(step->_reservation_id, occ));
        if (r == nullptr) {
            dprintfx(D_RESERVATION, "RES: unbind_step: step %s: reservation %s does not exist.\n", step->id().chars(),
                     step->_reservation_id.chars());
        } else {
            dprintfx(D_RESERVATION, "RES: unbind_step: Unbind step %s from reservation %s.\n", step->id().chars(),
                     step->_reservation_id.chars());
            r->unbind_step(step);
            r->rel_ref("void unbind_step(cmStep*)");
        }
    }
    step->_reservation_id.clear();
    step->_reservation_binding = 0;
}

void sendJobBindInfo(cmStep *step)
{
    cmMachine *schedd = step ? step->scheddMachine() : nullptr;
    if (schedd == nullptr)
        return;
    cm_queue_order(schedd, new JobBindOutboundTransaction(step->id(), step->_reservation_id, step->_reservation_binding),
                   1);
}

void setStepBindMessage(const string &id, cmStep *step, cmReservation *r)
{
    if (step == nullptr || r == nullptr || r->_is_occurrence)
        return;
    int n = -1;
    cut_occurrence_id(id, n);
    string text;
    if (!r->_recurring) {
        if (!r->isActive())
            text.sprintf("The reservation ID of this job step is %s. The job step can not start since the reservation "
                         "is not active yet.\n",
                         id.chars());
    } else {
        const cmReservation *c = r->_current_occurrence;
        if (c != nullptr && c->_occurrence_id < n)
            text.sprintf("The reservation ID of this job step is %s. The job step can not start since the occurrence "
                         "has not arrived yet.\n",
                         id.chars());
        else if (c == nullptr || !c->isActive())
            text.sprintf("The reservation ID of this job step is %s. The job step can not start since the reservation "
                         "is not active yet.\n",
                         id.chars());
    }
    if (text.length() == 0)
        return;
    CV_WRITE_LOCK(step->_messages_lock, "void Step::setMessages(string)");
    step->_schedule_messages = text;
    CV_UNLOCK(step->_messages_lock, "void Step::setMessages(string)");
}

// ChangeReservation (124): reading the change request. The request is read
// before any lock is taken; a request by job step waits here (up to ten
// seconds) for a step submitted just before it.
#include "cm/resv/ReservationCmd.h"
#include "cvapi/base/dprintf.h"
#include "cvapi/model/ChangeReservationParms.h"
#include "cvapi/model/RecurringSchedule.h"
#include "cvapi/objects/Element.h"
#include "cvapi/streams/CvStream.h"

int ChangeReservationInboundTransaction::receiveRequestfromAPI() {
    CvStream *s = getStream();
    CvChangeReservationParms *req = nullptr;
    Element *e = nullptr;
    if (s != nullptr) {
        s->decode();
        if (Element::route_decode(*s, e) && e != nullptr) req = dynamic_cast<CvChangeReservationParms *>(e);
    }
    if (req == nullptr) {
        if (e != nullptr) Element::free_decoded(e);
        // The rest of the record is passed over so that the reply can go
        // out on the stream.
        if (s != nullptr) {
            s->skiprecord();
            s->set_good(true);
        }
        dprintfx(
            D_ALWAYS,
            "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive reservation "
            "request.\n");
        return -1;
    }
    s->skiprecord();
    req->printData("ChangeReservationInboundTransaction::receiveRequestfromAPI");
    reservation_id = req->reservation_id;
    start_time_type = req->start_time_type;
    start_time = req->start_time;
    duration_type = req->duration_type;
    duration = req->duration;
    resource_type = req->resource_type;
    number_of_nodes = req->number_of_nodes;
    number_of_vq_cnodes = req->number_of_vq_cnodes;
    node_list_input = req->node_list_input;
    job_step = req->job_step;
    shared_mode = req->shared_mode;
    remove_on_idle_mode = req->remove_on_idle_mode;
    user_list_type = req->user_list_type;
    user_list = req->user_list;
    group_list_type = req->group_list_type;
    group_list = req->group_list;
    owner_change = req->owner_change;
    new_owner = req->new_owner;
    group_change = req->group_change;
    new_group = req->new_group;
    binding_method = req->binding_method;
    expiration = req->expiration;
    single_occurrence = req->single_occurrence;
    has_recurrence = req->hasRecurrence();
    if (has_recurrence) recurrence = *req->recurrence;
    Element::free_decoded(e);
    // A step submitted just before the request (a job command file) may
    // not have reached the negotiator yet.
    if (resource_type == 9 && job_step.length() > 0) waitForStep();
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: "
             "Received request "
             "to change reservation %s\n",
             reservation_id.chars());
    return 0;
}

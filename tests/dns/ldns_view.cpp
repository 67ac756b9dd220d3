/*
 * Turns ldns's C objects into plain strings and structs, so callers never handle its memory.
 * BuildQuery fills a packet from a QuerySpec and encodes it; ParseMessage decodes bytes, copies
 * the header fields and runs the four sections through Section, which renders names and record
 * data with Text. Everything is copied out before the packet is freed, so results hold no pointers
 * into ldns.
 */
#include "dns/ldns_view.h"

#include <ldns/ldns.h>

namespace tavelo::testing {
namespace {

std::string Text(const ldns_rdf* rdf) {
  if (!rdf) return "";
  // ldns allocates this string with malloc, so it is copied and then freed here.
  char* s = ldns_rdf2str(rdf);
  std::string out = s ? s : "";
  free(s);
  return out;
}

std::vector<ViewRecord> Section(ldns_rr_list* list) {
  std::vector<ViewRecord> out;
  // A null list counts as an empty section.
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(list, i);
    ViewRecord r;
    r.owner = Text(ldns_rr_owner(rr));
    r.type = static_cast<uint16_t>(ldns_rr_get_type(rr));
    r.cls = static_cast<uint16_t>(ldns_rr_get_class(rr));
    r.ttl = ldns_rr_ttl(rr);
    for (size_t j = 0; j < ldns_rr_rd_count(rr); ++j) {
      if (j) r.rdata += " ";
      r.rdata += Text(ldns_rr_rdf(rr, j));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::string BuildQuery(const QuerySpec& q) {
  ldns_rdf* name = ldns_dname_new_frm_str(q.name.c_str());
  // The packet takes ownership of the name, so freeing the packet releases both.
  ldns_pkt* pkt = ldns_pkt_query_new(name, static_cast<ldns_rr_type>(q.type),
                                     static_cast<ldns_rr_class>(q.cls), q.rd ? LDNS_RD : 0);
  ldns_pkt_set_id(pkt, q.id);
  ldns_pkt_set_opcode(pkt, static_cast<ldns_pkt_opcode>(q.opcode));
  ldns_pkt_set_qr(pkt, q.qr);
  uint8_t* wire = nullptr;
  size_t size = 0;
  std::string out;
  // If encoding fails, the result stays an empty string.
  if (ldns_pkt2wire(&wire, pkt, &size) == LDNS_STATUS_OK) {
    out.assign(reinterpret_cast<char*>(wire), size);
  }
  free(wire);
  ldns_pkt_free(pkt);
  return out;
}

std::optional<MessageView> ParseMessage(const std::string& wire) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()) !=
      LDNS_STATUS_OK) {
    return std::nullopt;
  }
  MessageView v;
  v.id = ldns_pkt_id(pkt);
  v.qr = ldns_pkt_qr(pkt);
  v.aa = ldns_pkt_aa(pkt);
  v.tc = ldns_pkt_tc(pkt);
  v.rd = ldns_pkt_rd(pkt);
  v.ra = ldns_pkt_ra(pkt);
  v.ad = ldns_pkt_ad(pkt);
  v.cd = ldns_pkt_cd(pkt);
  v.opcode = static_cast<uint8_t>(ldns_pkt_get_opcode(pkt));
  v.rcode = static_cast<uint8_t>(ldns_pkt_get_rcode(pkt));
  v.question = Section(ldns_pkt_question(pkt));
  v.answer = Section(ldns_pkt_answer(pkt));
  v.authority = Section(ldns_pkt_authority(pkt));
  v.additional = Section(ldns_pkt_additional(pkt));
  ldns_pkt_free(pkt);
  return v;
}

}  // namespace tavelo::testing

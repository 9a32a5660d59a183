/*
 * Turns a domain verdict into the lowercase name used in reports.
 */
#include "model/Batch.h"

const char* domainVerdictName(DomainVerdict verdict) {
    switch (verdict) {
        case DomainVerdict::Inside95: return "inside95";
        case DomainVerdict::Inside99: return "inside99";
        case DomainVerdict::Outside: return "outside";
        case DomainVerdict::NotTested: break;
    }
    // NotTested, and any value outside the enumeration, give the empty string.
    return "";
}

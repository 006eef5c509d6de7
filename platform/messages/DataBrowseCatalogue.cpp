// The index browse service's messages in the catalogue, so that nested
// objects are made of their classes and their text form can be read back.
#include "platform/messages/DataBrowseMsgs.h"
#include "platform/messages/TqMessageCatalogue.h"

ZR_TQ_REGISTER(databrowse::BrowseRequest);
ZR_TQ_REGISTER(databrowse::BrowseEntity);
ZR_TQ_REGISTER(databrowse::BrowsePath);
ZR_TQ_REGISTER(databrowse::BrowseOption);
ZR_TQ_REGISTER(databrowse::Query);
ZR_TQ_REGISTER(databrowse::Criteria);
ZR_TQ_REGISTER(databrowse::CriteriaField);
ZR_TQ_REGISTER(databrowse::QueryOptions);
ZR_TQ_REGISTER(databrowse::PagingInfo);
ZR_TQ_REGISTER(databrowse::BrowseResponseList);
ZR_TQ_REGISTER(databrowse::BrowseResponse);
ZR_TQ_REGISTER(databrowse::BrowseError);
ZR_TQ_REGISTER(databrowse::BrowseResult);
ZR_TQ_REGISTER(databrowse::DataResultItem);
ZR_TQ_REGISTER(databrowse::ObjectInfo);
ZR_TQ_REGISTER(databrowse::OstrCellEntity);

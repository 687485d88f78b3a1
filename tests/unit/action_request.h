// action_request.h: real libupnp action requests for the action handler tests and the fuzz
// targets, and their answers read back as text. Needs libupnp only, not GoogleTest.
#ifndef QUILLAN_TEST_ACTION_REQUEST_H
#define QUILLAN_TEST_ACTION_REQUEST_H

#include <string>
#include <utility>
#include <vector>

#include "quillan.h"

extern const char IpConnType[];
extern const char CommonIfType[];

// A description that the state-table build accepts: the three services at their levels.
extern const char TestDescription[];

using ActionArgs = std::vector<std::pair<std::string, std::string>>;

std::string XmlEscaped(const std::string &text);

// The request as libupnp hands it to the device callback: the action element, parsed, with
// one element per argument (an empty value gives an empty element). A text that does not
// parse is a broken test: it is printed and the run aborted.
UpnpActionRequest *ActionRequestNew(const char *action, const char *serviceType,
                                    const ActionArgs &args);
void ActionRequestFree(UpnpActionRequest *request);

// The response document printed without prolog and without the line ends that ixml puts
// after each element (no value in these answers holds one); "" when there is none.
std::string ActionResultText(UpnpActionRequest *request);

// The text of the first element of that name in the response, as a control point reads it.
std::string ActionResultValue(UpnpActionRequest *request, const char *tag);

// One handler call: its result, the error code and the response text.
struct ActionOutcome {
    int result;
    int errCode;
    std::string response;
};

ActionOutcome ActionCall(int (*handler)(UpnpActionRequest *), const char *action,
                         const char *serviceType, const ActionArgs &args);

// The empty response of an action without out-arguments, as printed back.
std::string EmptyResponse(const char *action, const char *serviceType);

#endif

// The platform's security calls in one include: SIDs, ACLs, security
// descriptors, file and directory security, and access tokens.
#ifndef WIN32_ADVAPI32_SECURITY_H_
#define WIN32_ADVAPI32_SECURITY_H_

#include "win32/advapi32/access_token.h"
#include "win32/advapi32/acl.h"
#include "win32/advapi32/object_security.h"
#include "win32/advapi32/security_descriptor.h"
#include "win32/advapi32/sid.h"

#endif  // WIN32_ADVAPI32_SECURITY_H_

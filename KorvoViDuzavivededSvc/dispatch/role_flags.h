#pragma once
// The role flags of the service host: which procedure groups the dispatcher
// offers and which services start and stop with the service. The hypervisor
// integration role keeps all seven; the file-system VSS role keeps only
// snapshotCreator, localVolumeManager and clusterVolumeManager.

struct SServiceRoleFlags {
    bool wmiProxy = true;
    bool latencyCollector = true;
    bool snapshotCreator = true;
    bool changeTracking = true;
    bool localVolumeManager = true;
    bool clusterVolumeManager = true;
    bool restoreSession = true;
};

// The flags of the process, all set at start. The main of the running service
// writes them before the command server and its dispatcher are created; a
// dispatcher reads them once, when it is constructed.
SServiceRoleFlags& ServiceRoleFlags();

// The program updateserver: no arguments, no environment, no configuration file.
#include "common/common.h"
#include "update/update.h"

int main() {
  Logger *logger = nullptr;
  Common_Log_Create(&logger, "Update", kLogDebug);
  Common_Log_SetDefault(logger);
  Update_Service_Init();
  Update_Service_StartServers();
  Update_Service_Run();
}

// Independent watchdog.
#include "hal_wait.h"

extern "C" {

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef *hiwdg) {
  IWDG_TypeDef *w = hiwdg->Instance;
  // Start first: from here on the watchdog runs whatever else fails.
  w->KR = IWDG_KEY_ENABLE;
  w->KR = IWDG_KEY_WRITE_ACCESS_ENABLE;
  w->PR = hiwdg->Init.Prescaler;
  w->RLR = hiwdg->Init.Reload;
  if (hal_wait(w->SR, IWDG_SR_PVU | IWDG_SR_RVU | IWDG_SR_WVU, 0U, HAL_IWDG_DEFAULT_TIMEOUT) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  // A new window value reloads the counter by itself; otherwise reload here.
  if (w->WINR != hiwdg->Init.Window) {
    w->WINR = hiwdg->Init.Window;
  } else {
    w->KR = IWDG_KEY_RELOAD;
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *hiwdg) {
  hiwdg->Instance->KR = IWDG_KEY_RELOAD;
  return HAL_OK;
}

}  // extern "C"

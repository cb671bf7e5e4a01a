import { createApp } from 'vue'
import '@common/base.css'
import './theme.css'
import App from './App.vue'
import { router } from './router'
import { configureAuth, setToken } from '@common/api/http'
import { followSystemScheme } from '@common/scheme'

configureAuth({
  tokenKey: 'adminPassword',
  alwaysSend: true,
  onRefused(status) {
    if (status === 401) setToken(null)
  },
})

followSystemScheme()
createApp(App).use(router).mount('#app')

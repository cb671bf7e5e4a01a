import { createApp } from 'vue'
import '@common/base.css'
import './theme.css'
import App from './App.vue'
import { router } from './router'
import { configureAuth, setToken } from '@common/api/http'

configureAuth({
  tokenKey: 'adminPassword',
  alwaysSend: true,
  onRefused(status) {
    if (status === 401) setToken(null)
  },
})

createApp(App).use(router).mount('#app')

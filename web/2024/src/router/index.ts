import { createRouter, createWebHashHistory } from 'vue-router'
import RetrieveView from '../views/RetrieveView.vue'

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/', name: 'retrieve', component: RetrieveView },
    { path: '/send', name: 'send', component: () => import('../views/SendView.vue') },
    { path: '/login', name: 'login', component: () => import('../views/LoginView.vue') },
    {
      path: '/admin',
      component: () => import('../views/AdminView.vue'),
      meta: { wide: true },
      children: [
        { path: '', name: 'dashboard', component: () => import('../views/DashboardView.vue') },
        { path: 'files', name: 'files', component: () => import('../views/FilesView.vue') },
        {
          path: 'settings',
          name: 'settings',
          component: () => import('../views/SettingsView.vue'),
        },
      ],
    },
  ],
})

router.beforeEach((to) => {
  if (to.path.startsWith('/admin') && !localStorage.getItem('token')) return '/login'
})
